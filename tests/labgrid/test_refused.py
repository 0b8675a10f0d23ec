# A board that refuses: under `kv-vboard-host --replay refused.pcap` the board at 201-1
# stalls the load request, as in the capture; load() fails with kvboot's own message.
import os

import pytest

from labgrid.driver.exception import ExecutionError


def test_load_fails_with_kvboots_message_when_the_board_refuses(env):
    loader = env.get_target('vesk-1').get_driver('KvbootDriver')
    with pytest.raises(ExecutionError) as e:
        loader.load(os.path.join(os.environ['LG_SAMPLES'], 'replay-image.bin'))
    assert e.value.msg == ('kvboot run failed: kvboot: USB control request 0x11 (bmRequestType 0x40) failed: '
                           'LIBUSB_ERROR_PIPE (Pipe error)')
