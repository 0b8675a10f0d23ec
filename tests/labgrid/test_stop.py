# A pytest under labgrid's pytest plugin (stopped_boot.py) is stopped while kvboot boots
# a board: by SIGTERM, as CI runners and timeout(1) stop it, or by SIGKILL. No kvboot is
# left, and the next kvboot has the board. Run under
# `kv-vboard-host --boards 4 --hold-identity 2000`: each board answers kvboot's first
# request 2 s late.
#
# Stopped while it waits for that answer, with the board open, kvboot leaves the board
# as it was: the next run boots it. Stopped in BL2's pause (made 10 minutes long), it
# leaves BL2 started, which only a power cycle undoes: the next kvboot then reaches the
# board (no stale kvboot holds it) and finds it past its boot ROM. Only the kernel's
# death signal ends a kvboot whose pytest was killed while it said nothing: in the
# pause, nothing else would for 10 minutes. Stopped while the driver still waits for a
# board, pytest ends as it would without the plugin.
import ctypes
import os
import select
import signal
import subprocess
import sys
import time

import pytest
import pyudev

HERE = os.path.dirname(os.path.abspath(__file__))
PR_SET_PDEATHSIG, PR_SET_CHILD_SUBREAPER = 1, 36
IN_OPEN = 0x20
libc = ctypes.CDLL(None, use_errno=True)


@pytest.fixture(scope='module', autouse=True)
def subreaper():
    # A kvboot orphaned by a killed pytest comes to this process, to be reaped.
    assert libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0


class Reports:
    """The lines stopped_boot.py writes to its descriptor."""

    def __init__(self, fd):
        self.fd, self.got = fd, b''

    def next(self, seconds):
        deadline = time.monotonic() + seconds
        while b'\n' not in self.got:
            ready, _, _ = select.select([self.fd], [], [], max(0.0, deadline - time.monotonic()))
            chunk = os.read(self.fd, 4096) if ready else b''
            if not chunk:
                return None
            self.got += chunk
        line, self.got = self.got.split(b'\n', 1)
        return line.decode()

    def until(self, wanted, seconds):
        deadline = time.monotonic() + seconds
        seen = []
        while (line := self.next(max(0.0, deadline - time.monotonic()))) is not None:
            seen.append(line)
            if seen[-len(wanted):] == wanted:
                return
        pytest.fail(f'kvboot never said {wanted}; it said {seen}')


def node_of(port):
    """The board's device node, where the emulated bus keeps it."""
    device = pyudev.Devices.from_path(pyudev.Context(), f'/sys/bus/usb/devices/{port}')
    return os.environ['UMOCKDEV_DIR'] + device.device_node


def watch_opens(path):
    fd = libc.inotify_init1(os.O_CLOEXEC)
    assert fd >= 0 and libc.inotify_add_watch(fd, path.encode(), IN_OPEN) >= 0, os.strerror(ctypes.get_errno())
    return fd


def holds(pid, path):
    fds = f'/proc/{pid}/fd'
    return any(os.readlink(os.path.join(fds, fd)) == path for fd in os.listdir(fds))


def in_first_request(opens, pid, node):
    # Each open of the node is an event; a look at the device may open and close it
    # before kvboot opens it for good.
    deadline = time.monotonic() + 60
    while select.select([opens], [], [], max(0.0, deadline - time.monotonic()))[0]:
        os.read(opens, 4096)
        if holds(pid, node):
            return
    pytest.fail(f'kvboot {pid} never held {node}')


def in_bl2_pause(reports):
    reports.until(['line Running at 0xfffa0000...', 'line [DONE]'], 60)


def booted(after):
    return after.returncode == 0 and '[BL2 END]' in after.stdout.splitlines()


def past_its_boot_rom(after):
    return after.returncode == 1 and 'the board no longer answers as its boot ROM' in after.stderr


def stopped_boot(tmp_path, env, report_fd, log):
    return subprocess.Popen(
        [sys.executable, '-m', 'pytest', '-p', 'no:cacheprovider', '-q', '-W', 'ignore::DeprecationWarning',
         '--lg-env', os.path.join(HERE, 'rack.yaml'), os.path.join(HERE, 'stopped_boot.py')],
        env=env, pass_fds=(report_fd,), stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
        cwd=tmp_path, preexec_fn=lambda: libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0))


# After SIGTERM the plugin has ended kvboot and waited for it before pytest dies of the
# signal; after SIGKILL no handler runs, and kvboot ends once pytest has gone.
WITHIN = {signal.SIGTERM: 0, signal.SIGKILL: 30}


@pytest.mark.parametrize('stop, port, pause, then', [
    (signal.SIGTERM, '201-1', None, booted),
    (signal.SIGKILL, '201-2', None, booted),
    (signal.SIGTERM, '201-3', '600000', past_its_boot_rom),
    (signal.SIGKILL, '201-4', '600000', past_its_boot_rom),
])
def test_no_kvboot_outlives_a_stopped_pytest(tmp_path, stop, port, pause, then):
    within = WITHIN[stop]
    image = os.path.join(os.environ['LG_SAMPLES'], f'demo-image-{port[-1]}.bin')
    node = node_of(port)
    opens = watch_opens(node)
    read_end, write_end = os.pipe()
    env = {**os.environ, 'KV_PORT': port, 'KV_IMAGE': image, 'KV_REPORT_FD': str(write_end)}
    if pause:
        env['KVBOOT_BL2_PAUSE_MS'] = pause
    log = open(tmp_path / 'pytest.log', 'w')
    inner = stopped_boot(tmp_path, env, write_end, log)
    os.close(write_end)
    reports = Reports(read_end)
    pidfd = None
    try:
        started = reports.next(120)
        assert started and started.startswith('pid '), \
            f'no kvboot reported; pytest said:\n{(tmp_path / "pytest.log").read_text()}'
        kvboot = int(started[4:])
        pidfd = os.pidfd_open(kvboot)
        if pause:
            in_bl2_pause(reports)
        else:
            in_first_request(opens, kvboot, node)
        inner.send_signal(stop)
        assert inner.wait(60) == -stop
        assert select.select([pidfd], [], [], within)[0], f'kvboot {kvboot} still runs {within} s after pytest ended'
        if stop == signal.SIGKILL:
            # Orphaned, it is ours to reap: it did not finish the boot.
            status = os.waitid(os.P_PIDFD, pidfd, os.WEXITED)
            assert (status.si_code, status.si_status) != (os.CLD_EXITED, 0)
    finally:
        if inner.poll() is None:
            inner.kill()
            inner.wait(30)
        if pidfd is not None and not select.select([pidfd], [], [], 0)[0]:
            signal.pidfd_send_signal(pidfd, signal.SIGKILL)  # a failed test leaves no kvboot either
            if select.select([pidfd], [], [], 10)[0] and inner.poll() is not None:
                os.waitid(os.P_PIDFD, pidfd, os.WEXITED)  # orphaned: ours to reap
        log.close()
        for fd in (read_end, opens, pidfd):
            if fd is not None:
                os.close(fd)
    after = subprocess.run([os.environ['LG_KVBOOT'], 'run', '--port', port, image], stdin=subprocess.DEVNULL,
                           capture_output=True, text=True, timeout=120)
    assert then(after), (after.returncode, after.stdout, after.stderr)


def test_a_pytest_stopped_while_the_driver_waits_for_its_board_ends_as_it_would_without_it(tmp_path):
    # No board at 201-8: the driver would wait up to its 300 s for one. SIGTERM's own
    # default still ends pytest, at once.
    read_end, write_end = os.pipe()
    env = {**os.environ, 'KV_PORT': '201-8', 'KV_IMAGE': os.path.join(os.environ['LG_SAMPLES'], 'demo-image-1.bin'),
           'KV_REPORT_FD': str(write_end)}
    with open(tmp_path / 'pytest.log', 'w') as log:
        inner = stopped_boot(tmp_path, env, write_end, log)
    os.close(write_end)
    try:
        said = Reports(read_end).next(120)
        assert said == 'waiting', f'said {said!r}; pytest said:\n{(tmp_path / "pytest.log").read_text()}'
        inner.send_signal(signal.SIGTERM)
        assert inner.wait(30) == -signal.SIGTERM, (tmp_path / 'pytest.log').read_text()
    finally:
        if inner.poll() is None:
            inner.kill()
            inner.wait(30)
        os.close(read_end)
