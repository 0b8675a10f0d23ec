"""labgrid support for boards with an Amlogic SoC (the Vesk board among them), through kvboot.

Load it from a labgrid environment by its path, as the package installs it:
``imports: [/usr/share/kv-usb-boot-helper/labgrid/kvboot_labgrid.py]``. It adds:

- ``AmlogicUSBBootROM``: the SoC's USB boot ROM (the board in Maskrom mode), USB device
  1b8e:c003, placed by its USB port with labgrid's udev matching (``ID_PATH`` or
  ``sys_name``). ``VeskBootROM`` is its old name, still taken for this release;
- ``KvbootDriver``, a ``BootstrapProtocol``: ``load(filename)`` boots the board with
  ``kvboot run --port PATH FILE``;
- ``KvbootEraseDriver``: ``erase()`` erases the boot loader of the board in fastboot
  mode, bound to labgrid's own ``AndroidFastboot``, with ``kvboot erase --port PATH``;
- ``KvbootStrategy``: takes a place from Maskrom mode through ``load()`` to fastboot
  mode (``transition("fastboot")``) and through ``erase()`` back
  (``transition("maskrom")``).

Both drivers take ``timeout``, how long kvboot may run, in seconds: 300 for a boot and
600 for an erase by default (an erase is seven fastboot commands of up to a minute
each). When it runs out, kvboot is asked to end (SIGTERM), killed after a grace of a
few seconds, and ``ExecutionError`` names the limit. kvboot dies with the process that
started it, even one that is killed: the kernel ends it (PR_SET_PDEATHSIG), and on
SIGTERM to that process the drivers end it first and wait for it, so that the board is
free once the process has gone. kvboot's output goes through labgrid's process
logging, as its own tools' does: printed when that logging is not set up.

A board that is not there when ``load()`` or ``erase()`` starts (still coming back from
its boot or its erase, or being plugged in) is waited for within that same timeout,
and kvboot gets what is left of it: one limit per action. When it runs out,
``ExecutionError`` names the resource, its match (or its host and port) and the limit.
labgrid's own activation waits only the resource's time-out (5 s): a driver taken with
``get_driver(..., activate=False)``, or deactivated by labgrid when its board left,
is activated by the action once its board is back. ``KvbootStrategy`` waits the same
way, within the driver's timeout.

On a remote place the boot ROM comes from the exporter as ``NetworkUSBFlashableDevice``,
exported as labgrid's ``USBFlashableDevice`` matched by the boot ROM's ids and its port::

    rack-1:
      rom:
        cls: USBFlashableDevice
        match: {ID_VENDOR_ID: '1b8e', ID_MODEL_ID: 'c003', ID_PATH: 'pci-0000:00:14.0-usb-0:2'}

(``AndroidFastboot`` with ``usb_vendor_id: '1b8e'`` and ``usb_product_id: 'c003'``, as
``NetworkAndroidFastboot``, is taken too). kvboot then runs on the exporter's host,
each of its words quoted for the remote shell. What dies with the drivers' process is
then ssh: kvboot on the exporter's host ends at its next line of output, when it finds
the connection gone (SIGPIPE), or by its own time limits.
"""
import contextlib
import ctypes
import enum
import logging
import os
import selectors
import shlex
import signal
import subprocess
import sys
import threading
import time
import warnings

import attr

from labgrid.binding import BindingState
from labgrid.driver.common import Driver
from labgrid.driver.exception import ExecutionError
from labgrid.exceptions import InvalidConfigError
from labgrid.factory import target_factory
from labgrid.protocol import BootstrapProtocol
from labgrid.resource.common import NetworkResource
from labgrid.resource.udev import USBResource
from labgrid.step import step
from labgrid.strategy import Strategy, StrategyError
from labgrid.util.helper import ProcessWrapper, processwrapper
from labgrid.util.managedfile import ManagedFile

BOOT_ROM_IDS = (0x1b8e, 0xc003)
RUN_TIMEOUT = 300.0
ERASE_TIMEOUT = 600.0
# How long kvboot has to end once asked (it stops between two transfers), before it is killed.
GRACE = 5.0

_log = logging.getLogger('kvboot_labgrid')


@target_factory.reg_resource
@attr.s(eq=False)
class AmlogicUSBBootROM(USBResource):
    """The SoC's USB boot ROM: the board in Maskrom mode, at the port its match names."""

    def filter_match(self, device):
        ids = (device.properties.get('ID_VENDOR_ID'), device.properties.get('ID_MODEL_ID'))
        if ids != tuple(f"{i:04x}" for i in BOOT_ROM_IDS):
            return False
        return super().filter_match(device)


@target_factory.reg_resource
@attr.s(eq=False)
class VeskBootROM(AmlogicUSBBootROM):
    """The old name of ``AmlogicUSBBootROM``, taken for this release only."""

    def __attrs_post_init__(self):
        # FutureWarning, not DeprecationWarning: the name is in a user's environment
        # file, and Python shows a DeprecationWarning only to the code's developers.
        warnings.warn("the resource VeskBootROM is now named AmlogicUSBBootROM; "
                      "the old name goes in the next release", FutureWarning, stacklevel=2)
        super().__attrs_post_init__()


def _tool(driver):
    # From the environment's tools:, as labgrid's drivers take theirs; else from PATH.
    if driver.target.env:
        return driver.target.env.config.get_tool('kvboot') or 'kvboot'
    return 'kvboot'


def _port(resource):
    """The kernel's name of the resource's port (``1-4.2``)."""
    path = resource.path
    if not path:
        raise ExecutionError(f"{resource.name or type(resource).__name__}: no USB port known for {resource}")
    return path


# ---- the wait for the board ----

# How often a wait for the board looks at the target's resources, in seconds.
POLL = 0.2


def _described(resource):
    """What the wait is for, as a user would find it in the environment: the resource,
    its name, and its match or, exported, its host and port."""
    words = [type(resource).__name__]
    if resource.name:
        words.append(repr(resource.name))
    if isinstance(resource, NetworkResource):
        words.append(f"on {resource.host}, port {resource.path or 'unknown'}")
    else:
        if hasattr(resource, 'usb_vendor_id'):
            words.append(f"{resource.usb_vendor_id}:{resource.usb_product_id}")
        match = {k: v for k, v in getattr(resource, 'match', {}).items() if k != 'SUBSYSTEM'}
        if match:
            words.append("matching " + ", ".join(f"{k}={v}" for k, v in match.items()))
    return " ".join(words)


@contextlib.contextmanager
def _limit(driver):
    """One time limit per action: the wait for the board and kvboot's run that follows
    share the driver's timeout. Nested (the strategy's wait, then the driver's action
    within it), the outer one holds."""
    if driver.deadline is not None:
        yield
        return
    driver.deadline, driver.waited = time.monotonic() + driver.timeout, 0.0
    try:
        yield
    finally:
        driver.deadline = None


def _await(driver, resource, also=None):
    """Waits, within the action's limit, until the resource is there (or ``also`` is):
    a board that is still coming back from its boot or its erase, or is being plugged
    in, may take longer than labgrid's own wait of the resource's time-out (5 s).
    Returns the one that is there. labgrid deactivates a driver whose resource has gone:
    the action activates it again once the board is back.

    Only sleeps and polls: a signal stops it as it would stop the process without us
    (SIGTERM's default ends it at once; a handler that raises ends the wait)."""
    target = driver.target
    start = time.monotonic()
    target.update_resources()
    told = False
    while True:
        for r in (resource, also):
            if r is not None and r.avail:
                driver.waited += time.monotonic() - start
                return r
        now = time.monotonic()
        left = driver.deadline - now
        if left <= 0:
            driver.waited += now - start
            raise ExecutionError(f"{_described(resource)} did not show up within the driver's timeout of "
                                 f"{driver.timeout:g} s (waited {now - start:.1f} s for it)")
        if not told:
            _log.info("%s: %s waits up to %.0f s for %s", target.name, type(driver).__name__, left,
                      _described(resource))
            told = True
        time.sleep(min(POLL, left))
        # Every resource of the target: the udev events, or the coordinator's word.
        target.update_resources()


def _ready(driver, resource):
    """The start of an action: the board there (waited for), the driver active."""
    _await(driver, resource)
    if driver.state is not BindingState.active:
        driver.target.activate(driver)


def _command(resource, words):
    prefix = resource.command_prefix
    if prefix:
        # ssh joins the words after the host into one line for the remote shell: each
        # must reach it as one word, whatever it holds (an image named "u-boot (v2).bin").
        words = [shlex.quote(w) for w in words]
    return prefix + words


# ---- kvboot's life ----

PR_SET_PDEATHSIG = 1
_prctl = None
if sys.platform.startswith('linux'):
    try:
        # Looked up here: the child between fork and exec should only call it.
        _prctl = ctypes.CDLL(None, use_errno=True).prctl
        _prctl.argtypes = [ctypes.c_int, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong]
        _prctl.restype = ctypes.c_int
    except (OSError, AttributeError):
        _prctl = None


def _dies_with(parent):
    """The child's set-up before exec: SIGTERM when the thread that started it ends, its
    process killed included (PR_SET_PDEATHSIG follows the starting thread, which here
    waits for kvboot until it has ended)."""
    def set_up():
        if _prctl(PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0) != 0:
            os._exit(127)
        # The parent may have died between fork and prctl: then no signal would come.
        if os.getppid() != parent:
            os._exit(127)
    return set_up


def _end(process):
    """Asks kvboot to end, kills it after the grace, and reaps it."""
    if process.poll() is not None:
        return
    process.terminate()
    try:
        process.wait(GRACE)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait(GRACE)


@contextlib.contextmanager
def _ended_on_sigterm(process):
    """While kvboot runs, SIGTERM to this process (a CI runner's or timeout(1)'s) first
    ends kvboot and waits for it, then does what it would have done without us."""
    if threading.current_thread() is not threading.main_thread():
        yield  # only the main thread takes handlers; the death signal still holds
        return
    previous = signal.getsignal(signal.SIGTERM)
    if previous in (signal.SIG_IGN, None):  # ignored, or a handler set outside Python
        yield
        return

    def handler(signum, frame):
        _end(process)
        signal.signal(signal.SIGTERM, previous)
        if callable(previous):
            previous(signum, frame)
        else:
            os.kill(os.getpid(), signum)

    signal.signal(signal.SIGTERM, handler)
    try:
        yield
    finally:
        if signal.getsignal(signal.SIGTERM) is handler:
            signal.signal(signal.SIGTERM, previous)


def _output_callbacks():
    """processwrapper's callbacks, as its check_output(print_on_silent_log=True) takes
    them: with labgrid's process logging not set up, the lines are printed."""
    callbacks = list(processwrapper.callbacks)
    if (ProcessWrapper.print_callback not in callbacks
            and logging.getLogger("Process").getEffectiveLevel() > ProcessWrapper.loglevel):
        callbacks.append(ProcessWrapper.print_callback)
    return callbacks


def _kvboot(driver, resource, *args):
    """Runs kvboot on the resource's host within what is left of the action's limit (the
    driver's timeout, less the wait for the board), its output lines
    handed to labgrid's process logging as they come. Pipes rather than processwrapper's
    terminal: on a terminal kvboot would draw its progress bar into the log, and its
    standard error alone holds its message."""
    command = _command(resource, [driver.tool, *args])
    callbacks = _output_callbacks()
    try:
        process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE,
                                   preexec_fn=_dies_with(os.getpid()) if _prctl else None)
    except OSError as e:
        raise ExecutionError(f"cannot start {command[0]}: {e.strerror}") from None
    logging.getLogger("Process").log(ProcessWrapper.loglevel, "[%d] command: %s", process.pid,
                                     " ".join(command))
    errors = []
    try:
        with _ended_on_sigterm(process):
            try:
                timed_out = not _pass_on(process, driver.deadline, callbacks, errors)
            finally:
                # Interrupted (Ctrl-C, a test's time-out) or out of time: kvboot must not go on alone.
                _end(process)
    finally:
        process.stdout.close()
        process.stderr.close()
    errors = [line.strip() for line in errors if line.strip()]
    if timed_out:
        waited = f", {driver.waited:.1f} s of which went to the wait for the board" if driver.waited >= 0.1 else ""
        raise ExecutionError(f"kvboot {args[0]} did not end within the driver's timeout of "
                             f"{driver.timeout:g} s{waited}: it was stopped", stderr=errors)
    if process.returncode != 0:
        own = [line for line in errors if line.startswith('kvboot: ')]
        reason = '; '.join(own) or (errors[-1] if errors else f"no message, exit status {process.returncode}")
        raise ExecutionError(f"kvboot {args[0]} failed: {reason}", stderr=errors)


def _pass_on(process, deadline, callbacks, errors):
    """Hands each line of both streams to the callbacks, in the order they come, until
    kvboot has closed both and ended; standard error's lines are kept in ``errors``.
    False when the deadline (of time.monotonic()) came first."""
    pending = {process.stdout: b'', process.stderr: b''}
    with selectors.DefaultSelector() as selector:
        for stream in pending:
            selector.register(stream, selectors.EVENT_READ)

        def hand_on(stream, line):
            if stream is process.stderr:
                errors.append(line.decode(errors='replace'))
            for callback in callbacks:
                callback(line + b'\n', process)

        while selector.get_map():
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            for key, _ in selector.select(left):
                stream = key.fileobj
                chunk = os.read(stream.fileno(), 65536)
                if not chunk:
                    selector.unregister(stream)
                    if pending[stream]:
                        hand_on(stream, pending[stream])
                    continue
                *lines, pending[stream] = (pending[stream] + chunk).split(b'\n')
                for line in lines:
                    hand_on(stream, line)
    try:
        process.wait(max(0.0, deadline - time.monotonic()))
    except subprocess.TimeoutExpired:
        return False
    return True


def _timeout(default):
    return attr.ib(default=default, converter=float, validator=_positive)


def _positive(_instance, attribute, value):
    if not value > 0:
        raise ValueError(f"{attribute.name} must be a number of seconds above 0, not {value}")


def _check_exported_ids(resource):
    # An exported USBFlashableDevice or AndroidFastboot is any device its exporter was
    # given: only one with the boot ROM's ids is the board in Maskrom mode.
    if isinstance(resource, NetworkResource):
        ids = (resource.vendor_id, resource.model_id)
        if ids != BOOT_ROM_IDS:
            raise InvalidConfigError(
                f"{resource.name}: the exported device is "
                f"{ids[0] or 0:04x}:{ids[1] or 0:04x}, not the boot ROM 1b8e:c003 "
                "(export it as USBFlashableDevice with match ID_VENDOR_ID '1b8e' and "
                "ID_MODEL_ID 'c003', beside its port)")


@target_factory.reg_driver
@attr.s(eq=False)
class KvbootDriver(Driver, BootstrapProtocol):
    """Boots the board from its boot ROM: ``kvboot run --port PATH IMAGE``.

    ``image`` names the default image in the environment's ``images:``; ``timeout`` is
    how long kvboot may run, in seconds (default 300).
    """
    bindings = {
        "loader": {"AmlogicUSBBootROM", "NetworkUSBFlashableDevice", "NetworkAndroidFastboot"},
    }

    image = attr.ib(default=None, validator=attr.validators.optional(attr.validators.instance_of(str)))
    timeout = _timeout(RUN_TIMEOUT)

    def __attrs_post_init__(self):
        super().__attrs_post_init__()
        self.tool = _tool(self)
        self.deadline, self.waited = None, 0.0  # of the action under way

    def on_activate(self):
        _check_exported_ids(self.loader)

    def on_deactivate(self):
        pass

    @step(args=['filename'])
    def load(self, filename=None):
        if filename is None:
            if self.image is None:
                raise InvalidConfigError("KvbootDriver.load: no file given and no image set")
            filename = self.target.env.config.get_image_path(self.image)
        # Copied to a remote place's host first, while the board may still be on its way.
        mf = ManagedFile(filename, self.loader)
        mf.sync_to_resource()
        with _limit(self):
            _ready(self, self.loader)
            _kvboot(self, self.loader, "run", "--port", _port(self.loader), mf.get_remote_path())


@target_factory.reg_driver
@attr.s(eq=False)
class KvbootEraseDriver(Driver):
    """Erases the boot loader of the board in fastboot mode: ``kvboot erase --port PATH``,
    the same seven fastboot commands as the window's Erase, each within its time limit.

    It binds labgrid's ``AndroidFastboot`` with the board's boot-loader ids (often
    ``usb_vendor_id: '18d1'``, ``usb_product_id: '4ee0'``), placed at the board's port;
    labgrid's ``AndroidFastbootDriver`` on the same resource serves every other command.
    ``timeout`` is how long kvboot may run, in seconds (default 600).
    """
    bindings = {
        "fastboot": {"AndroidFastboot", "NetworkAndroidFastboot"},
    }

    timeout = _timeout(ERASE_TIMEOUT)

    def __attrs_post_init__(self):
        super().__attrs_post_init__()
        self.tool = _tool(self)
        self.deadline, self.waited = None, 0.0  # of the action under way

    def on_activate(self):
        pass

    def on_deactivate(self):
        pass

    @step()
    def erase(self):
        with _limit(self):
            _ready(self, self.fastboot)
            _kvboot(self, self.fastboot, "erase", "--port", _port(self.fastboot))


class Status(enum.Enum):
    unknown = 0
    maskrom = 1
    fastboot = 2


@target_factory.reg_driver
@attr.s(eq=False)
class KvbootStrategy(Strategy):
    """Takes the place between the board's two USB modes.

    ``transition("fastboot")`` boots the board with ``KvbootDriver.load()`` (the driver's
    ``image``) and waits for its boot loader in fastboot mode; ``transition("maskrom")``
    erases that boot loader with ``KvbootEraseDriver.erase()`` and waits for the boot ROM.
    From ``unknown`` a board already in the mode asked for is left as it is. A board in
    neither mode yet (still coming back, or being plugged in) is waited for within the
    driver's timeout, which its action then goes on with; one that comes up in the mode
    asked for is left as it is. ``wait`` is how long the board may take to show up in
    its new mode after the action, in seconds (default 30).
    """
    bindings = {
        "loader": "KvbootDriver",
        "eraser": "KvbootEraseDriver",
    }

    status = attr.ib(default=Status.unknown)
    wait = attr.ib(default=30.0, converter=float, validator=_positive)

    @step(args=['status'])
    def transition(self, status, *, step):
        if not isinstance(status, Status):
            status = Status[status]
        if status == Status.unknown:
            raise StrategyError(f"can not transition to {status}")
        wanted = self.loader.loader if status == Status.maskrom else self.eraser.fastboot
        if self.status == Status.unknown:
            self.target.update_resources()
            if wanted.avail:
                self.status = status
        if status == self.status:
            step.skip("nothing to do")
            return
        driver, needed = ((self.loader, self.loader.loader) if status == Status.fastboot
                          else (self.eraser, self.eraser.fastboot))
        with _limit(driver):
            # A board still coming back (or being plugged in) is waited for within the
            # driver's limit, which its action then goes on with; one that comes back
            # in the mode asked for is left as it is.
            if _await(driver, needed, also=wanted) is wanted:
                self.status = status
                step.skip("the board came up in that mode")
                return
            self.target.activate(driver)
            if status == Status.fastboot:
                driver.load()
            else:
                driver.erase()
        self.target.await_resources([wanted], timeout=self.wait)
        self.status = status

    @step(args=['status'])
    def force(self, status):
        if not isinstance(status, Status):
            status = Status[status]
        self.status = status
