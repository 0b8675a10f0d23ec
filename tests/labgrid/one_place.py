# Run twice at once by test_two_at_once.py, under labgrid's pytest plugin: the place
# $KV_PLACE goes to fastboot mode and back through KvbootStrategy. Once its udev monitor
# listens, it tells the monitor's descriptor number through the FIFO $KV_READY and waits
# for a byte on the FIFO $KV_GO: both pytests listen before either board moves.
import os
import select
import time


def until(done, seconds):
    deadline = time.monotonic() + seconds
    while not done():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True


def meet(number):
    go = os.open(os.environ['KV_GO'], os.O_RDONLY | os.O_NONBLOCK)
    try:
        ready = os.open(os.environ['KV_READY'], os.O_WRONLY | os.O_NONBLOCK)
        os.write(ready, b'%d\n' % number)
        os.close(ready)
        assert select.select([go], [], [], 120)[0] and os.read(go, 1) == b'g', 'no word to go'
    finally:
        os.close(go)


def test_the_place_goes_to_fastboot_mode_and_back(env):
    target = env.get_target(os.environ['KV_PLACE'])
    strategy = target.get_driver('KvbootStrategy')
    rom, fastboot = strategy.loader.loader, strategy.eraser.fastboot
    # labgrid's udev monitor is started by a thread of its own.
    monitor = rom.manager._monitor
    assert until(lambda: monitor.started, 30), 'the udev monitor never started'
    meet(monitor.fileno())

    strategy.transition('fastboot')
    assert (fastboot.avail, rom.avail) == (True, False)
    strategy.transition('fastboot')  # nothing to do: the host counts one boot
    strategy.transition('maskrom')
    target.update_resources()
    assert (fastboot.avail, rom.avail) == (False, True)
    assert strategy.status.name == 'maskrom'
