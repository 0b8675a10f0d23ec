# The drivers' timeout, under `kv-vboard-host --boards 4 --restart-ms 8000`: a kvboot that
# runs past it is ended, SIGTERM first and SIGKILL after a grace, and the error names the
# limit. Board 1 is left half-booted (BL2 started, never served); board 2 is sent nothing.
# Boards 3 and 4 come back 8 s after they leave the bus, past labgrid's own wait of a
# resource (5 s): the drivers wait for them within their timeout. Port 201-5 has no board.
import logging
import os
import re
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


# ---- the wait for a board that is not there yet, within the same limit ----

SLOW = 8.0  # the host's --restart-ms
LABGRIDS_WAIT = 5.0  # a USB resource's time-out, which labgrid's activation waits


def slow_place(env, name, port, loader=None, eraser=None):
    target = Target(name, env)
    target_factory.make_resource(target, 'AmlogicUSBBootROM', 'rom', {'match': {'sys_name': port}})
    target_factory.make_resource(target, 'AndroidFastboot', 'fastboot', {
        'match': {'sys_name': port}, 'usb_vendor_id': '18d1', 'usb_product_id': '4ee0'})
    target_factory.make_driver(target, 'KvbootDriver', None, {'image': f'board-{port[-1]}', **(loader or {})})
    target_factory.make_driver(target, 'KvbootEraseDriver', None, eraser or {})
    return target, target_factory.make_driver(target, 'KvbootStrategy', None, {})


def kvboot_started(caplog):
    """When each kvboot was started, by the clock of time.time()."""
    return [r.created for r in caplog.records if r.name == 'Process' and r.msg == '[%d] command: %s']


# A board that comes back after its boot and its erase, 8 s later each time. The erase
# driver, never activated, and the strategy wait for it; the time they waited is part of
# the driver's limit for the kvboot that follows: the boot in BL2's pause (10 minutes)
# is stopped at the one limit, not at the wait plus the limit.
def test_a_board_that_comes_back_slowly_is_waited_for_within_the_drivers_limit(env, caplog, monkeypatch):
    caplog.set_level(logging.INFO, logger='Process')
    monkeypatch.setenv('KVBOOT_BL2_PAUSE_MS', '0')
    target, _ = slow_place(env, 'slow', '201-3')
    loader = target.get_driver('KvbootDriver')
    loader.load()  # there: no wait; it leaves for fastboot mode

    start = time.time()
    target.get_driver('KvbootEraseDriver', activate=False).erase()
    waited = kvboot_started(caplog)[-1] - start
    assert LABGRIDS_WAIT < waited < SLOW + 10, f'kvboot erase started {waited:.1f} s after the call'

    # Out of fastboot mode, it is on its way back to Maskrom mode.
    limit = SLOW + 3
    monkeypatch.setenv('KVBOOT_BL2_PAUSE_MS', '600000')
    _, strategy = slow_place(env, 'slow-again', '201-3', loader={'timeout': limit})
    start = time.monotonic()
    with pytest.raises(ExecutionError) as e:
        strategy.transition('fastboot')
    took = time.monotonic() - start
    message = re.fullmatch(r"kvboot run did not end within the driver's timeout of 11 s, ([0-9.]+) s of which "
                           r"went to the wait for the board: it was stopped", e.value.msg)
    assert message, e.value.msg
    assert LABGRIDS_WAIT < float(message[1]) < limit
    assert limit <= took < limit + kvboot_labgrid.GRACE


def test_the_strategy_finds_a_board_that_comes_back_in_the_mode_asked_for(env, caplog, monkeypatch):
    # Booted, board 4 is on its way to fastboot mode: a strategy that knows nothing of
    # it waits and leaves it as it is (the host counts one boot), not waiting for the
    # boot ROM (labgrid's 5 s, or the driver's whole limit) to boot it again.
    caplog.set_level(logging.INFO, logger='Process')
    monkeypatch.setenv('KVBOOT_BL2_PAUSE_MS', '0')
    target, strategy = slow_place(env, 'slow-booted', '201-4', loader={'timeout': 30})
    target.get_driver('KvbootDriver').load()
    # Gone from the bus (a moment after kvboot has ended), as its new place sees it.
    target.await_resources([target.get_resource('AmlogicUSBBootROM', wait_avail=False)], avail=False)
    start = time.monotonic()
    strategy.transition('fastboot')
    took = time.monotonic() - start
    assert strategy.status.name == 'fastboot'
    assert len(kvboot_started(caplog)) == 1
    assert LABGRIDS_WAIT < took < SLOW + 10


# A port where no board comes: the wait ends at the driver's limit, and says what for.
@pytest.mark.parametrize('driver, action, what', [
    ('KvbootDriver', lambda d: d.load(os.path.join(os.environ['LG_SAMPLES'], 'demo-image-1.bin')), "AmlogicUSBBootROM 'rom' matching sys_name=201-5"),
    ('KvbootEraseDriver', lambda d: d.erase(), "AndroidFastboot 'fastboot' 18d1:4ee0 matching sys_name=201-5"),
])
def test_a_board_that_never_comes_fails_at_the_drivers_limit(env, caplog, driver, action, what):
    caplog.set_level(logging.INFO, logger='Process')
    target, _ = slow_place(env, f'empty-{driver}', '201-5', loader={'timeout': LIMIT}, eraser={'timeout': LIMIT})
    made = target.get_driver(driver, activate=False)
    start = time.monotonic()
    with pytest.raises(ExecutionError) as e:
        action(made)
    took = time.monotonic() - start
    message = re.fullmatch(re.escape(f"{what} did not show up within the driver's timeout of {LIMIT} s ")
                           + r"\(waited ([0-9.]+) s for it\)", e.value.msg)
    assert message, e.value.msg
    assert LIMIT <= took < LIMIT + 3 and LIMIT <= float(message[1]) <= took
    assert kvboot_started(caplog) == []
