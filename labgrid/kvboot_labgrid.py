"""labgrid support for the Vesk board, through kvboot.

Load it from a labgrid environment by its path, as the package installs it:
``imports: [/usr/share/kv-usb-boot-helper/labgrid/kvboot_labgrid.py]``. It adds:

- ``VeskBootROM``: the board's SoC boot ROM in Maskrom mode, USB device 1b8e:c003,
  placed by its USB port with labgrid's udev matching (``ID_PATH`` or ``sys_name``);
- ``KvbootDriver``, a ``BootstrapProtocol``: ``load(filename)`` boots the board with
  ``kvboot run --port PATH FILE``;
- ``KvbootEraseDriver``: ``erase()`` erases the boot loader of the board in fastboot
  mode, bound to labgrid's own ``AndroidFastboot``, with ``kvboot erase --port PATH``.

kvboot does all the USB work and bounds every wait; these drivers only name the port.
On a remote place the boot ROM comes as labgrid's ``NetworkAndroidFastboot`` (the one
exported USB type whose ids a configuration may set), and kvboot runs on the exporter's
host.
"""
import logging
import subprocess
import threading

import attr

from labgrid.driver.common import Driver
from labgrid.driver.exception import ExecutionError
from labgrid.exceptions import InvalidConfigError
from labgrid.factory import target_factory
from labgrid.protocol import BootstrapProtocol
from labgrid.resource.common import NetworkResource
from labgrid.resource.udev import USBResource
from labgrid.step import step
from labgrid.util.managedfile import ManagedFile

BOOT_ROM_IDS = (0x1b8e, 0xc003)


@target_factory.reg_resource
@attr.s(eq=False)
class VeskBootROM(USBResource):
    """The board's SoC boot ROM: the board in Maskrom mode, at the port its match names."""

    def filter_match(self, device):
        ids = (device.properties.get('ID_VENDOR_ID'), device.properties.get('ID_MODEL_ID'))
        if ids != tuple(f"{i:04x}" for i in BOOT_ROM_IDS):
            return False
        return super().filter_match(device)


def _tool(driver):
    # From the environment's tools:, as labgrid's drivers take theirs; else from PATH.
    if driver.target.env:
        return driver.target.env.config.get_tool('kvboot') or 'kvboot'
    return 'kvboot'


def _port(driver, resource):
    """The kernel's name of the resource's port (``1-4.2``), waiting for the device within
    the resource's time-out when it is not there (a board that is still re-enumerating)."""
    if not resource.avail:
        driver.target.await_resources([resource])
    path = resource.path
    if not path:
        raise ExecutionError(f"{resource.name or type(resource).__name__}: no USB port known for {resource}")
    return path


def _kvboot(driver, resource, *args):
    """Runs kvboot on the resource's host, its output lines into the log as they come.
    Pipes rather than processwrapper's terminal: on a terminal kvboot would draw its
    progress bar into the log, and its standard error alone holds its message."""
    command = resource.command_prefix + [driver.tool] + list(args)
    log = logging.getLogger(f"kvboot({driver.target.name})")
    log.info("command: %s", " ".join(command))
    try:
        process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True, errors='replace')
    except OSError as e:
        raise ExecutionError(f"cannot start {command[0]}: {e.strerror}") from None
    with process:
        errors = []
        # Read apart, so that neither stream can fill up while the other is waited on.
        reader = threading.Thread(target=lambda: errors.extend(process.stderr), daemon=True)
        reader.start()
        try:
            for line in process.stdout:
                log.info("%s", line.rstrip('\n'))
        except BaseException:
            # Interrupted (Ctrl-C, a test's time-out): kvboot must not go on alone.
            process.terminate()
            raise
        reader.join()
    errors = [l.strip() for l in errors if l.strip()]
    for line in errors:
        log.info("%s", line)
    if process.returncode != 0:
        own = [l for l in errors if l.startswith('kvboot: ')]
        reason = '; '.join(own) or (errors[-1] if errors else f"no message, exit status {process.returncode}")
        raise ExecutionError(f"kvboot {args[0]} failed: {reason}", stderr=errors)


@target_factory.reg_driver
@attr.s(eq=False)
class KvbootDriver(Driver, BootstrapProtocol):
    """Boots the board from its boot ROM: ``kvboot run --port PATH IMAGE``.

    ``image`` names the default image in the environment's ``images:``.
    """
    bindings = {
        "loader": {"VeskBootROM", "NetworkAndroidFastboot"},
    }

    image = attr.ib(default=None, validator=attr.validators.optional(attr.validators.instance_of(str)))

    def __attrs_post_init__(self):
        super().__attrs_post_init__()
        self.tool = _tool(self)

    def on_activate(self):
        # An exported AndroidFastboot is any device with the ids its exporter was given:
        # only one given the boot ROM's ids is the board in Maskrom mode.
        if isinstance(self.loader, NetworkResource):
            ids = (self.loader.vendor_id, self.loader.model_id)
            if ids != BOOT_ROM_IDS:
                raise InvalidConfigError(
                    f"{self.loader.name}: the exported device is "
                    f"{ids[0] or 0:04x}:{ids[1] or 0:04x}, not the boot ROM 1b8e:c003 "
                    "(export it as AndroidFastboot with usb_vendor_id '1b8e' and "
                    "usb_product_id 'c003')")

    def on_deactivate(self):
        pass

    @Driver.check_active
    @step(args=['filename'])
    def load(self, filename=None):
        if filename is None:
            if self.image is None:
                raise InvalidConfigError("KvbootDriver.load: no file given and no image set")
            filename = self.target.env.config.get_image_path(self.image)
        mf = ManagedFile(filename, self.loader)
        mf.sync_to_resource()
        _kvboot(self, self.loader, "run", "--port", _port(self, self.loader), mf.get_remote_path())


@target_factory.reg_driver
@attr.s(eq=False)
class KvbootEraseDriver(Driver):
    """Erases the boot loader of the board in fastboot mode: ``kvboot erase --port PATH``,
    the same seven fastboot commands as the window's Erase, each within its time limit.

    It binds labgrid's ``AndroidFastboot`` with the board's boot-loader ids (often
    ``usb_vendor_id: '18d1'``, ``usb_product_id: '4ee0'``), placed at the board's port;
    labgrid's ``AndroidFastbootDriver`` on the same resource serves every other command.
    """
    bindings = {
        "fastboot": {"AndroidFastboot", "NetworkAndroidFastboot"},
    }

    def __attrs_post_init__(self):
        super().__attrs_post_init__()
        self.tool = _tool(self)

    def on_activate(self):
        pass

    def on_deactivate(self):
        pass

    @Driver.check_active
    @step()
    def erase(self):
        _kvboot(self, self.fastboot, "erase", "--port", _port(self, self.fastboot))
