# labgrid's remote mode from the client's side, under labgrid's pytest plugin
# (--lg-env remote.yaml --lg-coordinator URL): the place vesk-2, acquired by
# run_remote_test.sh, through RemotePlace. Its resources come from the exporter on
# kv-rack, which sees the virtual bus of `kv-vboard-host --boards 2`; kvboot runs
# there through a real ssh hop. The tests run in file order: board 2 is booted into
# fastboot mode and erased back; run_remote_test.sh then checks the host's report.
import shlex

import pytest


def process_log(caplog):
    """The lines of labgrid's "Process" log, without their "[pid] "."""
    return [r.getMessage().split('] ', 1)[-1] for r in caplog.records if r.name == 'Process']


def commands(log):
    """kvboot's arguments in each command logged, checked to be run on kv-rack through ssh."""
    found = []
    for line in log:
        if line.startswith('command: '):
            before, sep, words = line[len('command: '):].partition(' kv-rack -- ')
            assert before.startswith('ssh ') and sep, line
            found.append(words.split(' ', 1)[1])
    return found


@pytest.fixture
def place(env):
    return env.get_target('vesk-2')


def resources(place):
    place.update_resources()
    return (place.get_resource('NetworkUSBFlashableDevice', name='rom', wait_avail=False),
            place.get_resource('NetworkAndroidFastboot', name='fastboot', wait_avail=False))


def test_the_place_holds_what_the_exporter_published(place):
    rom, fastboot = resources(place)
    assert (rom.host, rom.busnum, rom.path, rom.vendor_id, rom.model_id) == ('kv-rack', 201, '201-2', 0x1b8e, 0xc003)
    assert rom.avail and not fastboot.avail
    assert fastboot.host == 'kv-rack'
    # What runs there goes through ssh to the exporter's host name.
    assert rom.command_prefix[0] == 'ssh' and rom.command_prefix[-2:] == ['kv-rack', '--']


def test_the_strategy_boots_the_board_on_the_exporters_host(place, caplog):
    strategy = place.get_driver('KvbootStrategy')
    strategy.transition('fastboot')
    assert strategy.status.name == 'fastboot'
    log = process_log(caplog)
    assert '[BL2 END]' in log
    image = place.env.config.get_image_path('vesk-2')
    assert commands(log) == [shlex.join(['run', '--port', '201-2', image])]
    rom, fastboot = resources(place)
    assert fastboot.avail and fastboot.path == '201-2' and (fastboot.vendor_id, fastboot.model_id) == (0x18d1, 0x4ee0)
    assert not rom.avail


def test_the_strategy_erases_the_board_back_into_maskrom_mode(place, caplog):
    strategy = place.get_driver('KvbootStrategy')
    strategy.transition('maskrom')
    assert strategy.status.name == 'maskrom'
    assert commands(process_log(caplog)) == ['erase --port 201-2']
    rom, fastboot = resources(place)
    assert rom.avail and rom.path == '201-2' and not fastboot.avail
