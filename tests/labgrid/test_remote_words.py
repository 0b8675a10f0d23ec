# A remote place runs kvboot through labgrid's command_prefix, `ssh ... HOST --`: ssh
# joins the words after the host into one line, with blanks, for the remote shell.
# A stand-in prefix does that join and runs the line with `sh -c`, on this host's
# virtual bus (`kv-vboard-host --boards 2`, board 2).
import os
import shutil
import subprocess

import attr
import pytest

from labgrid import Target
from labgrid.factory import target_factory

from kvboot_labgrid import AmlogicUSBBootROM

SSH_JOIN = '#!/bin/sh\n# ssh_join HOST -- WORDS...\nshift\n[ "$1" = -- ] && shift\nexec sh -c "$*"\n'


@pytest.fixture
def ssh_join(tmp_path):
    path = tmp_path / 'ssh_join'
    path.write_text(SSH_JOIN)
    path.chmod(0o755)
    return str(path)


@attr.s(eq=False)
class BehindSsh(AmlogicUSBBootROM):
    prefix = attr.ib(default=None)

    @property
    def command_prefix(self):
        return self.prefix


# The stand-in does to an unquoted name what the simulated ssh did.
@pytest.mark.parametrize('name, harm', [
    ('u-boot (v2).bin', lambda r, _: r.returncode == 2 and 'Syntax error: "(" unexpected' in r.stderr),
    ('x;touch y;.bin', lambda _, folder: (folder / 'y').exists()),
])
def test_the_stand_in_joins_words_as_ssh_does(ssh_join, tmp_path, name, harm):
    folder = tmp_path / 'remote'
    folder.mkdir()
    r = subprocess.run([ssh_join, 'rack-1', '--', 'echo', name], cwd=folder, text=True,
                       capture_output=True, timeout=30)
    assert harm(r, folder)


def test_an_image_name_reaches_kvboot_on_the_remote_host_as_one_word(env, ssh_join, tmp_path, monkeypatch):
    image = tmp_path / 'u-boot (v2);touch x;.bin'
    shutil.copyfile(os.path.join(os.environ['LG_SAMPLES'], 'demo-image-2.bin'), image)
    monkeypatch.chdir(tmp_path)
    target = Target('behind-ssh', env)
    BehindSsh(target, 'rom', match={'sys_name': '201-2'}, prefix=[ssh_join, 'rack-1', '--'])
    loader = target_factory.make_driver(target, 'KvbootDriver', None, {})
    target.activate(loader)
    loader.load(str(image))  # kvboot's failure would raise
    assert sorted(os.listdir(tmp_path)) == sorted(['ssh_join', image.name])
