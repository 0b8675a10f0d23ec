# Run by test_stop.py under labgrid's pytest plugin, and stopped there by a signal while
# it boots the board at $KV_PORT from $KV_IMAGE, or waits for one there. To the
# descriptor $KV_REPORT_FD go kvboot's pid as soon as it has started ("pid N", from the
# driver's "[pid] command: ..." line in the Process log), then each line kvboot says
# ("line TEXT"); or "waiting" once the driver waits for the board.
import logging
import os

import pytest

from labgrid import Target
from labgrid.factory import target_factory
from labgrid.util.helper import processwrapper


def report(text):
    os.write(int(os.environ['KV_REPORT_FD']), text.encode() + b'\n')


class Started(logging.Handler):
    def emit(self, record):
        if record.msg == '[%d] command: %s':
            report(f'pid {record.args[0]}')
        elif ' waits up to ' in record.getMessage():
            report('waiting')


def test_a_boot_that_is_stopped(env):
    target = Target('stopped', env)
    target_factory.make_resource(target, 'AmlogicUSBBootROM', 'rom', {'match': {'sys_name': os.environ['KV_PORT']}})
    loader = target_factory.make_driver(target, 'KvbootDriver', None, {})  # activated by load()
    for name in ('Process', 'kvboot_labgrid'):
        log = logging.getLogger(name)
        log.setLevel(logging.INFO)
        log.addHandler(Started())
    processwrapper.register(lambda line, _process: report('line ' + line.decode(errors='replace').rstrip('\n')))
    loader.load(os.environ['KV_IMAGE'])
    pytest.fail('the boot ended before the signal came')
