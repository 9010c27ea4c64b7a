"""Getting a raster file safely to a path, as rasterexport does: the file is made in the target's
folder, without a name where the file system allows (otherwise with a short hidden one), and is
given the target's name only when it is complete, so that nothing half-written is ever left; an
existing file is replaced only when asked, and then hands on its permissions; targets that are
not regular files are written to, never replaced.

The export module writes the file into the descriptor it is given (the host layer's entry sets the
length field there); what is left here is the file system's part.
"""

import errno
import itertools
import os
import secrets
import stat

from . import _core

# Of a target's name, a hidden name keeps this many bytes at most.
_MOST_NAME_BYTES_KEPT = 32
_HIDDEN_NAME_TRIES = 100
_SHELL_SPECIAL = frozenset(" \t\n'\"\\$`!*?[]{}()<>|&;#~^")
_ESCAPES = {"\n": "\\n", "\t": "\\t", "\r": "\\r"}


def quote(name):
    """The name as messages show it: as it is when a shell reads it as one word, otherwise quoted
    as the GNU tools quote names ('a b.ras', 'a'$'\\n''b.ras'), so that a line stays one line."""
    if name and not any(c in _SHELL_SPECIAL or not c.isprintable() for c in name):
        return name
    parts = []
    for printable, run in itertools.groupby(name, key=str.isprintable):
        text = "".join(run)
        if printable:
            parts.append("'" + text.replace("'", "'\\''") + "'")
        else:
            parts.append("$'" + "".join(_ESCAPES.get(c) or "".join(
                f"\\{byte:03o}" for byte in os.fsencode(c)) for c in text) + "'")
    return "".join(parts) or "''"


def _fail(error, line):
    raise _core.os_error(error, line)


def _exists(shown):
    _fail(errno.EEXIST, f"{shown} exists (pass overwrite=True to replace it)")


def _check_target(path, shown, overwrite):
    """The path to make the file at, and whether the target is written to rather than replaced;
    checked before anything is exported."""
    try:
        status = os.stat(path)
    except FileNotFoundError:
        return path, False
    except OSError as error:
        _fail(error.errno, f"{shown}: {os.strerror(error.errno)}")
    if stat.S_ISDIR(status.st_mode):
        _fail(errno.EISDIR, f"{shown}: {os.strerror(errno.EISDIR)}")
    if not stat.S_ISREG(status.st_mode):
        return path, True
    if not overwrite:
        _exists(shown)
    # Through a symbolic link the file it names is replaced, not the link.
    return os.path.realpath(path), False


def _new_file_mode():
    """0666 less the umask, read where the kernel tells it: asking os.umask would change it for
    a moment under the feet of other threads."""
    try:
        with open("/proc/self/status", encoding="ascii") as status:
            for line in status:
                if line.startswith("Umask:"):
                    return 0o666 & ~int(line.split()[1], 8)
    except (OSError, ValueError, IndexError):
        pass
    mask = os.umask(0o022)
    os.umask(mask)
    return 0o666 & ~mask


def _hidden_path(target):
    """".<the start of the target's name>.<random>" in the target's folder: a reader of the
    folder sees whose it is, and its length is bounded whatever the target's is."""
    folder, name = os.path.split(target)
    kept = os.fsencode(name)[:_MOST_NAME_BYTES_KEPT].decode("utf-8", "ignore")
    return os.path.join(folder, f".{kept}.{secrets.token_hex(4)}")


class _NewFile:
    """The new file of a regular target, until it is in place or given up."""

    def __init__(self, target, shown):
        self.target, self.shown = target, shown
        self.folder = os.path.dirname(target) or "."
        self.hidden = None
        self.fd = -1
        try:
            self.fd = os.open(self.folder, os.O_TMPFILE | os.O_RDWR | os.O_CLOEXEC, 0o600)
        except OSError as error:
            if error.errno not in (errno.EOPNOTSUPP, errno.EISDIR, errno.EINVAL):
                self.fail(error.errno)
        if self.fd >= 0:
            if os.access(f"/proc/self/fd/{self.fd}", os.F_OK):
                return
            os.close(self.fd)  # without /proc it could never be named
            self.fd = -1
        # File systems without unnamed files: a hidden name from the start.
        for _ in range(_HIDDEN_NAME_TRIES):
            hidden = _hidden_path(target)
            try:
                self.fd = os.open(hidden, os.O_RDWR | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o600)
                self.hidden = hidden
                return
            except FileExistsError:
                continue
            except OSError as error:
                self.fail(error.errno)
        self.fail(errno.EEXIST)

    def fail(self, error):
        _fail(error, f"cannot write {self.shown}: {os.strerror(error)}")

    def commit(self, replace, durable):
        """Gives the file the target's name, over an existing file only if `replace`; with
        `durable`, first waits until its bytes are on the disk, and after the naming until the
        folder is."""
        try:
            if durable:
                os.fsync(self.fd)
            self._take_permissions(replace)
        except OSError as error:
            self.fail(error.errno)
        if self.hidden is None:
            self._link_into_place(replace)
        else:
            self._move_into_place(replace)
        if durable:
            _sync_folder(self.folder)

    def discard(self):
        if self.fd >= 0:
            os.close(self.fd)
            self.fd = -1
        if self.hidden is not None:
            try:
                os.unlink(self.hidden)
            except OSError:
                pass
            self.hidden = None

    def _take_permissions(self, replace):
        try:
            old = os.stat(self.target) if replace else None
        except OSError:
            old = None
        if old is None or not stat.S_ISREG(old.st_mode):
            os.fchmod(self.fd, _new_file_mode())
            return
        # The permission bits only: set-user-ID and the like have no business on a picture.
        mode = old.st_mode & 0o777
        now = os.fstat(self.fd)
        if (now.st_uid, now.st_gid) != (old.st_uid, old.st_gid):
            # Another owner only for root; the group also for a member of it. Otherwise the file
            # stays its maker's.
            try:
                os.fchown(self.fd, old.st_uid, old.st_gid)
            except OSError:
                try:
                    os.fchown(self.fd, -1, old.st_gid)
                except OSError:
                    pass
            now = os.fstat(self.fd)
        # The members of a group that the old file did not have get no more than everybody had.
        if now.st_gid != old.st_gid:
            mode &= ~0o070 | ((mode & 0o007) << 3)
        os.fchmod(self.fd, mode)

    def _link(self, name):
        # Through a folder descriptor Python links with linkat, which follows the descriptor's
        # entry to the file itself (plain link would not).
        proc = os.open("/proc/self/fd", os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
        try:
            os.link(str(self.fd), name, src_dir_fd=proc, follow_symlinks=True)
        finally:
            os.close(proc)

    def _link_into_place(self, replace):
        # A link never replaces a name: without overwrite an existing target stays as it is.
        try:
            self._link(self.target)
        except FileExistsError:
            if not replace:
                _exists(self.shown)
            self._replace_through_hidden_name()
        except OSError as error:
            self.fail(error.errno)

    def _replace_through_hidden_name(self):
        for _ in range(_HIDDEN_NAME_TRIES):
            hidden = _hidden_path(self.target)
            try:
                self._link(hidden)
                break
            except FileExistsError:
                continue
            except OSError as error:
                self.fail(error.errno)
        else:
            self.fail(errno.EEXIST)
        try:
            os.rename(hidden, self.target)
        except OSError as error:
            os.unlink(hidden)
            self.fail(error.errno)

    def _move_into_place(self, replace):
        fd, self.fd = self.fd, -1
        try:
            # Some file systems report a failed write only when the file is closed.
            os.close(fd)
            if replace:
                os.rename(self.hidden, self.target)
            else:
                # A hard link fails on an existing name, where a move would replace it.
                os.link(self.hidden, self.target)
                os.unlink(self.hidden)
        except FileExistsError:
            _exists(self.shown)
        except OSError as error:
            self.fail(error.errno)
        self.hidden = None


def _sync_folder(folder):
    try:
        fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    except OSError:
        return
    try:
        os.fsync(fd)
    except OSError:
        pass
    finally:
        os.close(fd)


def _write_direct(path, shown, data):
    try:
        fd = os.open(path, os.O_WRONLY | os.O_CLOEXEC)
    except OSError as error:
        _fail(error.errno, f"cannot open {shown}: {os.strerror(error.errno)}")
    try:
        view = memoryview(data)
        while view:
            view = view[os.write(fd, view):]
        fd, written = -1, fd
        os.close(written)
    except OSError as error:
        _fail(error.errno, f"cannot write {shown}: {os.strerror(error.errno)}")
    finally:
        if fd >= 0:
            os.close(fd)


def write_file(path, replace, durable, write_into, file_bytes):
    """Writes a file to `path`: write_into(fd, shown_name) writes it into a new empty file;
    file_bytes() gives its bytes for targets that are not regular files."""
    path = os.fsdecode(os.fspath(path))
    shown = quote(path)
    target, direct = _check_target(path, shown, replace)
    if direct:
        _write_direct(path, shown, file_bytes())
        return
    new = _NewFile(target, shown)
    try:
        write_into(new.fd, shown)
        new.commit(replace, durable)
    finally:
        new.discard()
