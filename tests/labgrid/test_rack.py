# The labgrid plugin driven by labgrid itself (its pytest plugin, --lg-env rack.yaml),
# on the virtual bus of `kv-vboard-host --boards 2`: boards at 201-1 and 201-2, each
# with its own sample image in $LG_SAMPLES. The host's report, which tells which board
# booted and how often, is checked by run_labgrid_test.sh once this has ended. The tests
# run in file order: board 2 is booted, talked to in fastboot mode and erased back to
# Maskrom mode.
import logging
import subprocess
import time

import pytest
import pyudev

from labgrid import Target
from labgrid.driver.exception import ExecutionError
from labgrid.exceptions import InvalidConfigError, NoResourceFoundError
from labgrid.factory import target_factory
from labgrid.util.helper import processwrapper


def udev_builtin(name, syspath):
    out = subprocess.run(['udevadm', 'test-builtin', name, syspath], check=True, text=True,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=30).stdout
    return dict(line.split('=', 1) for line in out.splitlines() if '=' in line)


def usb_devices():
    return {d.sys_name: d for d in pyudev.Context().list_devices(subsystem='usb', DEVTYPE='usb_device')}


def assert_udev_gives_the_record(device):
    """udev's own builtins, run on the record's sysfs attributes, against what pyudev (and
    so labgrid's matching) sees: every property they derive, with its value."""
    wanted = {**udev_builtin('usb_id', device.sys_path), **udev_builtin('path_id', device.sys_path)}
    # With ID_BUS set already (as here) usb_id gives only its ID_USB_ names; on a
    # device's first event it gives each value under ID_ too.
    wanted.update({'ID_' + k[7:]: v for k, v in wanted.items()
                   if k.startswith('ID_USB_') and k != 'ID_USB_INTERFACES'})
    assert {'ID_VENDOR_ID', 'ID_MODEL_ID', 'ID_PATH'} <= wanted.keys()
    got = {k: device.properties.get(k) for k in wanted}
    assert got == wanted, device.sys_name
    assert device.properties.get('ID_BUS') == 'usb'


def test_records_carry_what_udev_gives_a_real_device():
    devices = usb_devices()
    assert sorted(devices) == ['201-1', '201-2']
    for device in devices.values():
        assert_udev_gives_the_record(device)


def test_each_board_is_placed_by_its_port(env):
    for name, port in (('vesk-1', '201-1'), ('vesk-2', '201-2')):
        target = env.get_target(name)
        target.get_driver('KvbootDriver')
        rom = target.get_resource('AmlogicUSBBootROM')
        assert (rom.path, rom.vendor_id, rom.model_id) == (port, 0x1b8e, 0xc003), name


def test_the_old_resource_name_is_still_a_boot_rom(env):
    target = Target('old-name', env)
    with pytest.warns(FutureWarning, match='VeskBootROM is now named AmlogicUSBBootROM'):
        rom = target_factory.make_resource(target, 'VeskBootROM', 'rom', {'match': {'sys_name': '201-1'}})
    driver = target_factory.make_driver(target, 'KvbootDriver', None, {})
    assert driver.loader is rom
    target.await_resources([rom])
    assert (rom.path, rom.vendor_id, rom.model_id) == ('201-1', 0x1b8e, 0xc003)


# labgrid's exporter publishes only the types of its own table: the boot ROM goes as
# one of them, matched by its ids and its port, as an exporter's configuration has it:
#   vesk-2: {rom: {cls: USBFlashableDevice, match: {ID_VENDOR_ID: '1b8e', ...}}}
@pytest.mark.parametrize('cls, params', [
    ('USBFlashableDevice', {'match': {'ID_VENDOR_ID': '1b8e', 'ID_MODEL_ID': 'c003',
                                      'ID_PATH': 'platform-vboard-usb-0:2'}}),
    ('AndroidFastboot', {'match': {'ID_PATH': 'platform-vboard-usb-0:2'},
                         'usb_vendor_id': '1b8e', 'usb_product_id': 'c003'}),
])
def test_an_exporter_publishes_the_boot_rom_as_the_driver_binds_it(env, cls, params):
    from labgrid.remote.exporter import exports
    from kvboot_labgrid import KvbootDriver
    assert 'AmlogicUSBBootROM' not in exports
    export = exports[cls]({'cls': cls, 'params': params}, host='rack-1', proxy='rack-1', proxy_required=False)
    export.poll()
    published = export.asdict()
    assert published['avail'] and published['cls'] == 'Network' + cls
    assert published['cls'] in KvbootDriver.bindings['loader']
    got = {k: published['params'][k] for k in ('host', 'busnum', 'path', 'vendor_id', 'model_id')}
    assert got == {'host': 'rack-1', 'busnum': 201, 'path': '201-2', 'vendor_id': 0x1b8e, 'model_id': 0xc003}


@pytest.mark.parametrize('cls', ['NetworkUSBFlashableDevice', 'NetworkAndroidFastboot'])
@pytest.mark.parametrize('ids, refused', [((0x1b8e, 0xc003), False), ((0x18d1, 0x4ee0), True)])
def test_the_driver_takes_an_exported_device_only_with_the_boot_roms_ids(env, cls, ids, refused):
    # What a client makes of the published entry (no coordinator here: the check is the
    # driver's own, on activation).
    target = Target(f'remote-{cls}-{ids[0]:04x}', env)
    params = {'host': 'rack-1', 'busnum': 201, 'devnum': 2, 'path': '201-2', 'vendor_id': ids[0], 'model_id': ids[1]}
    if cls == 'NetworkUSBFlashableDevice':
        params['devnode'] = '/dev/bus/usb/201/002'
    target_factory.make_resource(target, cls, 'rom', params)
    driver = target_factory.make_driver(target, 'KvbootDriver', None, {})
    if refused:
        with pytest.raises(InvalidConfigError, match='not the boot ROM 1b8e:c003'):
            driver.on_activate()
    else:
        driver.on_activate()


def process_log(caplog):
    """The lines of labgrid's "Process" log, without their "[pid] "."""
    return [r.getMessage().split('] ', 1)[-1] for r in caplog.records if r.name == 'Process']


def test_load_boots_the_board_at_its_port_and_no_other(env, caplog):
    two, one = env.get_target('vesk-2'), env.get_target('vesk-1')
    two.get_driver('KvbootDriver').load()  # its image, from the environment's images:
    assert '[BL2 END]' in process_log(caplog)
    # Booted, it leaves the boot ROM and comes back at its port in fastboot mode.
    two.await_resources([two.get_resource('AndroidFastboot', wait_avail=False)])
    two.await_resources([two.get_resource('AmlogicUSBBootROM', wait_avail=False)], avail=False)
    one.update_resources()
    assert one.get_resource('AmlogicUSBBootROM', wait_avail=False).avail
    assert not one.get_resource('AndroidFastboot', wait_avail=False).avail
    # The boot loader's record, with its serial, is a real device's too.
    booted = usb_devices()['201-2']
    assert booted.properties.get('ID_SERIAL_SHORT') == 'AMLG12A-KELMO-VESK'
    assert_udev_gives_the_record(booted)


def test_the_strategy_leaves_a_board_in_fastboot_mode_as_it_is(env):
    # Its status unknown, it finds the board in fastboot mode: no second boot, as the
    # host's count of boots shows.
    strategy = env.get_target('vesk-2').get_driver('KvbootStrategy')
    strategy.transition('fastboot')
    assert strategy.status.name == 'fastboot'


def test_labgrids_own_fastboot_driver_talks_to_the_booted_board(env):
    # The real fastboot, addressed as labgrid does: -s usb:201-2.
    # Its getvar() cannot parse what it gets in labgrid 0.4.1 (bytes against str), so the
    # tool's output is read as labgrid hands it on, through processwrapper's callbacks.
    fastboot = env.get_target('vesk-2').get_driver('AndroidFastbootDriver')
    seen = []
    collect = lambda chunk, _process: seen.append(chunk.decode())
    processwrapper.register(collect)
    try:
        fastboot('getvar', 'product')
        fastboot('getvar', 'serialno')
        fastboot('getvar', 'no-such-variable')  # the tool says FAILED, and exits with 0
    finally:
        processwrapper.unregister(collect)
    lines = ''.join(seen).replace('\r', '').splitlines()
    assert 'product: vesk' in lines
    assert 'serialno: AMLG12A-KELMO-VESK' in lines
    assert any("FAILED (remote: 'unknown variable no-such-variable')" in l for l in lines)


def test_erase_brings_the_board_back_in_maskrom_mode(env):
    two = env.get_target('vesk-2')
    two.get_driver('KvbootEraseDriver').erase()
    two.await_resources([two.get_resource('AmlogicUSBBootROM', wait_avail=False)])
    assert two.get_resource('AmlogicUSBBootROM').path == '201-2'


def test_a_port_without_a_board_fails_within_the_resource_time_out(env):
    target = env.get_target('vesk-3')
    rom = target.get_resource('AmlogicUSBBootROM', wait_avail=False)
    start = time.monotonic()
    with pytest.raises(NoResourceFoundError) as e:
        target.get_driver('KvbootDriver')
    took = time.monotonic() - start
    assert 'AmlogicUSBBootROM' in str(e.value) and 'platform-vboard-usb-0:3' in str(e.value)
    assert rom.timeout - 1 <= took <= rom.timeout + 10


# kvboot's lines go where labgrid's own tools' go: into the "Process" log when that
# takes INFO (labgrid's pytest plugin sets it up so), else to the screen, as for a user
# who has set up no logging (Python's default level, WARNING).
@pytest.mark.parametrize('level', [logging.INFO, logging.WARNING])
def test_load_fails_with_kvboots_own_message(env, tmp_path, capsys, caplog, level):
    # kvboot refuses an empty image before it sends anything: the board stays as it was.
    caplog.set_level(level, logger='Process')
    empty = tmp_path / 'empty.bin'
    empty.write_bytes(b'')
    loader = env.get_target('vesk-1').get_driver('KvbootDriver')
    with pytest.raises(ExecutionError) as e:
        loader.load(str(empty))
    assert e.value.msg.startswith('kvboot run failed: kvboot: ')
    assert str(empty) in e.value.msg
    message = e.value.msg[len('kvboot run failed: '):]
    logged = level == logging.INFO
    assert (message in process_log(caplog), message in capsys.readouterr().out.splitlines()) == (logged, not logged)
