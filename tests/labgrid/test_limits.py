# The drivers' timeout, under `kv-vboard-host --boards 2`: a kvboot that runs past it is
# ended, SIGTERM first and SIGKILL after a grace, and the error names the limit. Board 1
# is left half-booted (BL2 started, never served); board 2 is sent nothing.
import logging
import os
import sys
import time

import pytest

from labgrid import Target
from labgrid.driver.exception import ExecutionError
from labgrid.factory import target_factory

import kvboot_labgrid

LIMIT = 2


def place(env, name, resource, params, driver, tool=None):
    target = Target(name, env)
    target_factory.make_resource(target, resource, 'rom', params)
    made = target_factory.make_driver(target, driver, None, {'timeout': LIMIT})
    if tool:
        made.tool = tool
    target.activate(made)
    return made


def ignores_sigterm(tmp_path):
    tool = tmp_path / 'kvboot'
    tool.write_text(f'#!{sys.executable}\n'
                    'import signal, time\n'
                    'signal.signal(signal.SIGTERM, signal.SIG_IGN)\n'
                    'print("ignoring SIGTERM", flush=True)\n'
                    'time.sleep(120)\n')
    tool.chmod(0o755)
    return str(tool)


def hung_fastboot(tmp_path, monkeypatch):
    bin_dir = tmp_path / 'bin'
    bin_dir.mkdir()
    (bin_dir / 'fastboot').write_text('#!/bin/sh\nexec sleep 120\n')
    (bin_dir / 'fastboot').chmod(0o755)
    monkeypatch.setenv('PATH', f"{bin_dir}:{os.environ['PATH']}")


def run_in_its_pause(env, tmp_path, monkeypatch):
    # Started, BL2 waits for its first request: past the limit within the pause.
    monkeypatch.setenv('KVBOOT_BL2_PAUSE_MS', '600000')
    driver = place(env, 'pause', 'AmlogicUSBBootROM', {'match': {'sys_name': '201-1'}}, 'KvbootDriver')
    return lambda: driver.load(os.path.join(os.environ['LG_SAMPLES'], 'demo-image-1.bin')), 0


def erase_on_a_hung_fastboot(env, tmp_path, monkeypatch):
    # kvboot's listing waits 5 s for the tool: past the limit.
    hung_fastboot(tmp_path, monkeypatch)
    driver = place(env, 'hung', 'AndroidFastboot', {'match': {'sys_name': '201-2'}, 'usb_vendor_id': '1b8e',
                                                     'usb_product_id': 'c003'}, 'KvbootEraseDriver')
    return driver.erase, 0


def run_that_ignores_sigterm(env, tmp_path, monkeypatch):
    driver = place(env, 'deaf', 'AmlogicUSBBootROM', {'match': {'sys_name': '201-2'}}, 'KvbootDriver',
                   tool=ignores_sigterm(tmp_path))
    return lambda: driver.load(os.path.join(os.environ['LG_SAMPLES'], 'demo-image-2.bin')), kvboot_labgrid.GRACE


@pytest.mark.parametrize('setup, command', [
    (run_in_its_pause, 'run'),
    (erase_on_a_hung_fastboot, 'erase'),
    (run_that_ignores_sigterm, 'run'),
])
def test_kvboot_is_ended_at_the_drivers_timeout(env, tmp_path, monkeypatch, caplog, setup, command):
    caplog.set_level(logging.INFO, logger='Process')
    call, grace = setup(env, tmp_path, monkeypatch)
    start = time.monotonic()
    with pytest.raises(ExecutionError) as e:
        call()
    took = time.monotonic() - start
    assert e.value.msg == f"kvboot {command} did not end within the driver's timeout of {LIMIT} s: it was stopped"
    # Ended no sooner than the limit, and killed only once the grace had passed.
    assert took >= LIMIT + grace
    pids = [r.args[0] for r in caplog.records if r.name == 'Process' and r.msg == '[%d] command: %s']
    assert len(pids) == 1
    assert not os.path.exists(f'/proc/{pids[0]}'), 'kvboot still there, or not reaped'


def test_a_timeout_must_be_above_zero(env):
    target = Target('no-time', env)
    target_factory.make_resource(target, 'AmlogicUSBBootROM', 'rom', {'match': {'sys_name': '201-1'}})
    with pytest.raises(ValueError, match='timeout must be a number of seconds above 0, not 0.0'):
        target_factory.make_driver(target, 'KvbootDriver', None, {'timeout': 0})


def test_a_failure_carries_every_line_of_kvboots_own(env, tmp_path):
    # "Device not found" and the hint after it, as kvboot prints them; a line of
    # something else is not kvboot's word.
    hint = ("kvboot: no board in Maskrom mode (USB 1b8e:c003) was found: hold the board's USB boot key "
            "down while you power it on, then try again ('kvboot wait maskrom' waits for it)")
    tool = tmp_path / 'kvboot'
    tool.write_text('#!/bin/sh\n'
                    'echo "kvboot: Device not found" >&2\n'
                    'echo "libusb: debug noise" >&2\n'
                    f'echo "{hint}" >&2\n'
                    'exit 1\n')
    tool.chmod(0o755)
    driver = place(env, 'words', 'AmlogicUSBBootROM', {'match': {'sys_name': '201-2'}}, 'KvbootDriver', tool=str(tool))
    with pytest.raises(ExecutionError) as e:
        driver.load(os.path.join(os.environ['LG_SAMPLES'], 'demo-image-2.bin'))
    assert e.value.msg == f"kvboot run failed: kvboot: Device not found; {hint}"
