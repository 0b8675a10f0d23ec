# Two pytests at once under labgrid's pytest plugin, one place each, as racks run them,
# on `kv-vboard-host --boards 2 --image FILE`: each takes its board to fastboot mode and
# back (one_place.py). Their udev monitors have the same descriptor number, which under
# the emulated bus once meant one uevent socket for both, and only the later got events.
import ctypes
import os
import select
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PR_SET_PDEATHSIG = 1
libc = ctypes.CDLL(None, use_errno=True)


def read_lines(fds, seconds):
    """One line from each FIFO, by its read end."""
    deadline = time.monotonic() + seconds
    got = {fd: b'' for fd in fds}
    while any(not v.endswith(b'\n') for v in got.values()):
        waiting = [fd for fd, v in got.items() if not v.endswith(b'\n')]
        ready, _, _ = select.select(waiting, [], [], max(0.0, deadline - time.monotonic()))
        if not ready:
            return None
        for fd in ready:
            got[fd] += os.read(fd, 64)
    return [got[fd].decode().strip() for fd in fds]


def test_two_pytests_at_once_each_see_their_board_come_and_go(tmp_path):
    places = ['vesk-1', 'vesk-2']
    fifos = {}
    for place in places:
        for end in ('ready', 'go'):
            fifos[place, end] = str(tmp_path / f'{place}.{end}')
            os.mkfifo(fifos[place, end])
    ready = [os.open(fifos[p, 'ready'], os.O_RDONLY | os.O_NONBLOCK) for p in places]
    logs = [tmp_path / f'{p}.log' for p in places]
    pytests = []
    try:
        for place, log in zip(places, logs):
            with open(log, 'w') as out:
                pytests.append(subprocess.Popen(
                    [sys.executable, '-m', 'pytest', '-p', 'no:cacheprovider', '-q', '-W',
                     'ignore::DeprecationWarning', '--lg-env', os.path.join(HERE, 'rack.yaml'),
                     os.path.join(HERE, 'one_place.py')],
                    env={**os.environ, 'KV_PLACE': place, 'KV_READY': fifos[place, 'ready'],
                         'KV_GO': fifos[place, 'go']},
                    stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT, cwd=tmp_path,
                    preexec_fn=lambda: libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)))
        numbers = read_lines(ready, 120)
        said = '\n'.join(f'{p}:\n{log.read_text()}' for p, log in zip(places, logs))
        assert numbers, f'not both pytests got ready:\n{said}'
        # What made them share one socket.
        assert numbers[0] == numbers[1], f'monitors at descriptors {numbers}'
        for place in places:
            go = os.open(fifos[place, 'go'], os.O_WRONLY | os.O_NONBLOCK)
            os.write(go, b'g')
            os.close(go)
        codes = [p.wait(200) for p in pytests]
        said = '\n'.join(f'{p}:\n{log.read_text()}' for p, log in zip(places, logs))
        assert codes == [0, 0], said
    finally:
        for p in pytests:
            if p.poll() is None:
                p.kill()
                p.wait(30)
        for fd in ready:
            os.close(fd)
