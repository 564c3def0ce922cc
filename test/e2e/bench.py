"""The QEMU bench: the distribution kernel, the reporting initrd, boot volumes and one boot in QEMU.

Python 3 standard library only, so that it runs with the system's /usr/bin/python3 on a fresh machine.
"""
import contextlib
import fcntl
import glob
import gzip
import os
import json
import re
import select
import shutil
import struct
import subprocess
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
INIT_SCRIPT = os.path.join(HERE, "init.sh")

OVMF_CODE = "/usr/share/OVMF/OVMF_CODE_4M.fd"
OVMF_VARS = "/usr/share/OVMF/OVMF_VARS_4M.fd"
OVMF_CODE_SB = "/usr/share/OVMF/OVMF_CODE_4M.snakeoil.fd"
OVMF_VARS_SB = "/usr/share/OVMF/OVMF_VARS_4M.snakeoil.fd"

REPORT_BEGIN = "@@KV-REPORT-BEGIN@@"
REPORT_END = "@@KV-REPORT-END@@"

# Texts after which a machine never gets anywhere: the stub halts (it stalls forever), or the firmware
# caught a processor exception. A boot stops at once on them instead of running into its timeout.
DEAD_ENDS = ("kelvane-boot: Assertion", "kelvane-boot: Nested assertion failure", "kelvane-boot: Stack check failed",
             "!!!! X64 Exception Type", "kv-probe: assertion")


def default_cache_dir():
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.environ.get("KV_E2E_CACHE") or os.path.join(base, "kelvane-e2e")


@contextlib.contextmanager
def locked(path):
    """Serialises preparation steps between parallel scenario runs sharing one cache."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        try:
            yield
        finally:
            fcntl.flock(f, fcntl.LOCK_UN)


# ---- the distribution kernel ----

def _kernel_package_name():
    out = subprocess.run(["apt-cache", "depends", "linux-image-amd64"], capture_output=True, text=True)
    for line in out.stdout.splitlines():
        m = re.search(r"Depends:\s*(linux-image-\d[\w.+-]*-amd64)\b", line)
        if m:
            return m.group(1)
    return None


def fetch_debian_kernel(cache=None, log=print):
    """Returns (vmlinuz, efivarfs.ko or None) of the current distribution kernel, fetched once into cache."""
    cache = cache or default_cache_dir()
    os.makedirs(cache, exist_ok=True)
    with locked(os.path.join(cache, ".lock")):
        pkg = _kernel_package_name()
        if not pkg and not glob.glob(os.path.join(cache, "linux-image-*-amd64_*.deb")) and os.geteuid() == 0:
            # A fresh container often ships without package lists.
            subprocess.run(["apt-get", "update", "-q"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            pkg = _kernel_package_name()
        debs = sorted(glob.glob(os.path.join(cache, "linux-image-*-amd64_*.deb")))
        if pkg:
            wanted = [d for d in debs if os.path.basename(d).startswith(pkg + "_")]
            if not wanted:
                log(f"fetching {pkg} into {cache}")
                subprocess.run(["apt-get", "download", pkg], cwd=cache, check=True,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                wanted = sorted(glob.glob(os.path.join(cache, pkg + "_*.deb")))
            deb = wanted[-1]
        elif debs:
            deb = debs[-1]  # offline: the newest package fetched earlier
        else:
            raise RuntimeError("cannot resolve the kernel package (apt-cache depends linux-image-amd64)")
        version = os.path.basename(deb).split("_")[0][len("linux-image-"):]
        root = os.path.join(cache, version)
        vmlinuz = os.path.join(root, "boot", f"vmlinuz-{version}")
        efivarfs = os.path.join(root, "lib", "modules", version, "kernel", "fs", "efivarfs", "efivarfs.ko")
        if not os.path.exists(vmlinuz):
            # Only the two files the bench uses: the whole package unpacks to several hundred MB.
            os.makedirs(root, exist_ok=True)
            members = subprocess.run(f"dpkg-deb --fsys-tarfile '{deb}' | tar -t", shell=True, check=True,
                                     capture_output=True, text=True).stdout.split()
            want = [m for m in members if m.endswith(f"/boot/vmlinuz-{version}") or m.endswith("/efivarfs.ko")]
            subprocess.run(f"dpkg-deb --fsys-tarfile '{deb}' | tar -x -C '{root}' " + " ".join(f"'{m}'" for m in want),
                           shell=True, check=True)
        return vmlinuz, (efivarfs if os.path.exists(efivarfs) else None)


# ---- cpio newc archives ----

class Cpio:
    """Writes cpio archives in the newc format, which the kernel unpacks into its initramfs."""

    def __init__(self):
        self.out = bytearray()
        self.ino = 1000

    def _entry(self, name, mode, data=b"", rdev=(0, 0), nlink=1):
        name_b = name.encode() + b"\0"
        hdr = "070701" + "".join(f"{v:08X}" for v in (
            self.ino, mode, 0, 0, nlink, 0, len(data), 0, 0, rdev[0], rdev[1], len(name_b), 0))
        self.ino += 1
        self.out += hdr.encode() + name_b
        self.out += b"\0" * (-len(self.out) % 4)
        self.out += data
        self.out += b"\0" * (-len(self.out) % 4)

    def dir(self, name, mode=0o755):
        self._entry(name, 0o040000 | mode, nlink=2)

    def file(self, name, data, mode=0o644):
        self._entry(name, 0o100000 | mode, data)

    def symlink(self, name, target):
        self._entry(name, 0o120000 | 0o777, target.encode())

    def chardev(self, name, major, minor, mode=0o600):
        self._entry(name, 0o020000 | mode, rdev=(major, minor))

    def finish(self):
        self._entry("TRAILER!!!", 0)
        return bytes(self.out)


def build_report_initrd(out, efivarfs_ko=None, busybox="/bin/busybox", extra_files=(), compress=True):
    """The initrd whose /init reports what the kernel received and powers off."""
    c = Cpio()
    for d in ("bin", "dev", "lib", "proc", "sys", "etc"):
        c.dir(d)
    # Without /dev/console the kernel starts /init with no standard output.
    c.chardev("dev/console", 5, 1)
    c.chardev("dev/null", 1, 3, 0o666)
    c.file("bin/busybox", open(busybox, "rb").read(), 0o755)
    c.symlink("bin/sh", "busybox")
    c.file("init", open(INIT_SCRIPT, "rb").read(), 0o755)
    if efivarfs_ko:
        c.file("lib/efivarfs.ko", open(efivarfs_ko, "rb").read())
    for name, data in extra_files:
        c.file(name, data)
    data = c.finish()
    if compress:
        data = gzip.compress(data, compresslevel=6, mtime=0)
    with open(out, "wb") as f:
        f.write(data)
    return out


def single_file_cpio(files):
    """An uncompressed archive of a few files, with their directories (a microcode-style archive)."""
    c = Cpio()
    seen = set()
    for name, data in files:
        parts = name.split("/")[:-1]
        for i in range(1, len(parts) + 1):
            d = "/".join(parts[:i])
            if d not in seen:
                seen.add(d)
                c.dir(d)
        c.file(name, data)
    return c.finish()


# ---- devicetrees ----

def make_fdt(compatible, model="kelvane bench"):
    """A flattened devicetree with a root node holding "compatible" and "model"."""
    import struct
    strings = b"compatible\0model\0"

    def prop(nameoff, value):
        value += b"\0" * (-len(value) % 4)
        return struct.pack(">III", 3, len(value), nameoff) + value

    compat = compatible.encode() + b"\0"
    body = struct.pack(">I", 1) + b"\0" * 4  # the root node, empty name
    body += struct.pack(">III", 3, len(compat), 0) + compat + b"\0" * (-len(compat) % 4)
    body += prop(11, model.encode() + b"\0")
    body += struct.pack(">II", 2, 9)
    rsv = b"\0" * 16
    off_rsv = 40
    off_struct = off_rsv + len(rsv)
    off_strings = off_struct + len(body)
    total = off_strings + len(strings)
    hdr = struct.pack(">10I", 0xd00dfeed, total, off_struct, off_strings, off_rsv, 17, 16, 0, len(strings), len(body))
    return hdr + rsv + body + strings


# ---- GPT disks ----

def make_gpt_disk(path, files, part_guid, size_mib=48):
    """A GPT disk with one EFI System Partition (FAT) holding files, for what needs a real ESP."""
    esp = path + ".esp"
    esp_mib = size_mib - 2
    with open(esp, "wb") as f:
        f.truncate(esp_mib << 20)
    subprocess.run(["mkfs.vfat", "-F", "32", "-n", "ESP", esp], check=True, capture_output=True)
    dirs = set()
    for name in files:
        parts = re.split(r"[\\/]+", name.strip("\\/"))[:-1]
        for i in range(1, len(parts) + 1):
            dirs.add("/".join(parts[:i]))
    for d in sorted(dirs, key=len):
        subprocess.run(["mmd", "-i", esp, "::/" + d], check=True, capture_output=True)
    with tempfile.TemporaryDirectory() as tmp:
        for name, content in files.items():
            src = content
            if isinstance(content, (bytes, bytearray)):
                src = os.path.join(tmp, "f")
                with open(src, "wb") as f:
                    f.write(content)
            dest = "::/" + "/".join(re.split(r"[\\/]+", name.strip("\\/")))
            subprocess.run(["mcopy", "-o", "-i", esp, src, dest], check=True, capture_output=True)
    with open(path, "wb") as out:
        out.truncate(size_mib << 20)
        out.seek(1 << 20)
        with open(esp, "rb") as f:
            shutil.copyfileobj(f, out)
    os.unlink(esp)
    first = 2048
    last = first + (esp_mib << 11) - 1
    subprocess.run(["sgdisk", "-n", f"1:{first}:{last}", "-t", "1:ef00", "-u", f"1:{part_guid}", path],
                   check=True, capture_output=True)
    return path


def read_gpt_esp_file(path, name):
    """A file from the ESP of a disk made by make_gpt_disk."""
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "f")
        subprocess.run(["mcopy", "-i", f"{path}@@1M", "::/" + name.strip("/"), out], check=True, capture_output=True)
        return open(out, "rb").read()


# ---- boot volumes ----

def make_esp_dir(path, files):
    """A directory that QEMU serves as a FAT volume; files maps volume paths (with / or \\) to bytes or paths."""
    os.makedirs(path, exist_ok=True)
    for name, content in files.items():
        dest = os.path.join(path, *re.split(r"[\\/]+", name.strip("\\/")))
        os.makedirs(os.path.dirname(dest), exist_ok=True)
        if isinstance(content, (bytes, bytearray)):
            with open(dest, "wb") as f:
                f.write(content)
        else:
            shutil.copyfile(content, dest)
    return path


def load_options_bytes(text, nul=True):
    """Load options as the firmware hands them over: UTF-16LE, normally with a terminating NUL."""
    return text.encode("utf-16-le") + (b"\0\0" if nul else b"")


# ---- Secure Boot with OVMF's snakeoil key set ----

SNAKEOIL_KEY = "/usr/share/ovmf/PkKek-1-snakeoil.key"
SNAKEOIL_CERT = "/usr/share/ovmf/PkKek-1-snakeoil.pem"
SNAKEOIL_PASSWORD = "snakeoil"  # published in the ovmf package's README.Debian
SHIM = "/usr/lib/shim/shimx64.efi"


def snakeoil_key(shared_dir):
    """The snakeoil private key without its password, for sbsign."""
    out = os.path.join(shared_dir, "snakeoil.key")
    with locked(os.path.join(shared_dir, ".sb-lock")):
        if not os.path.exists(out):
            subprocess.run(["openssl", "rsa", "-in", SNAKEOIL_KEY, "-passin", f"pass:{SNAKEOIL_PASSWORD}",
                            "-out", out + ".tmp"], check=True, capture_output=True)
            os.replace(out + ".tmp", out)
    return out


def sign(image, out, key, cert=SNAKEOIL_CERT):
    subprocess.run(["sbsign", "--key", key, "--cert", cert, "--output", out, image], check=True,
                   capture_output=True)
    return out


# ---- swtpm ----

class Swtpm:
    def __init__(self, workdir):
        self.dir = os.path.join(workdir, "tpm")
        os.makedirs(self.dir, exist_ok=True)
        self.sock = os.path.join(self.dir, "sock")
        self.proc = None

    def __enter__(self):
        self.proc = subprocess.Popen(
            ["swtpm", "socket", "--tpm2", "--tpmstate", f"dir={self.dir}",
             "--ctrl", f"type=unixio,path={self.sock}", "--flags", "startup-clear"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(100):
            if os.path.exists(self.sock):
                break
            time.sleep(0.05)
        return self

    def qemu_args(self):
        return ["-chardev", f"socket,id=chrtpm,path={self.sock}",
                "-tpmdev", "emulator,id=tpm0,chardev=chrtpm", "-device", "tpm-crb,tpmdev=tpm0"]

    def __exit__(self, *exc):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


# ---- one boot ----

class BootResult:
    screendump = None
    screendump_error = None

    def __init__(self, log, timed_out, elapsed):
        self.log = log
        self.timed_out = timed_out
        self.elapsed = elapsed
        self.report = parse_report(log)

    def has(self, text):
        return text in self.log


def parse_report(log):
    """The /init report as a dict: cmdline (str), files {path: (size, sha256)}, klog [lines], efivars, pcrs.
    None when the report did not come through whole."""
    b = log.find(REPORT_BEGIN)
    e = log.find(REPORT_END, b + 1)
    if b < 0 or e < 0:
        return None
    rep = {"cmdline": None, "files": {}, "klog": [], "efivars": {}, "efivar_names": [], "pcrs": {}, "efi": False}
    for raw in log[b + len(REPORT_BEGIN):e].splitlines():
        line = raw.strip("\r")
        tag, _, rest = line.partition(": ")
        if tag == "cmdline":
            rep["cmdline"] = rest
        elif tag == "file":
            path, size, digest = rest.rsplit(" ", 2)
            rep["files"][path] = (int(size), digest)
        elif tag == "klog":
            rep["klog"].append(rest)
        elif tag == "efivar":
            name, _, hexdata = rest.partition(" ")
            rep["efivars"][name] = bytes.fromhex(hexdata)
        elif tag == "efivar-name":
            rep["efivar_names"].append(rest)
        elif tag == "pcr-sha256":
            n, _, value = rest.partition(" ")
            rep["pcrs"][int(n)] = value.lower()
        elif tag == "efi":
            rep["efi"] = True
    return rep


def qemu_command(esp_dir, vars_file, log_file, code=OVMF_CODE, secure=False, memory="1G", extra=(), disk=None,
                 graphics=False):
    """With graphics, the machine has a standard VGA adapter (no window) and QMP on QEMU's standard
    input and output, through which the bench takes screendumps."""
    machine = "q35,smm=on" if secure else "q35"
    display = (["-display", "none", "-vga", "std", "-chardev", "stdio,id=qmp,signal=off", "-mon", "chardev=qmp,mode=control"]
               if graphics else ["-nographic"])
    cmd = ["qemu-system-x86_64", "-machine", machine, "-m", memory, "-smp", "1",
           *display, "-monitor", "none", "-serial", f"file:{log_file}",
           "-no-reboot", "-nic", "none",
           "-drive", f"if=pflash,format=raw,unit=0,readonly=on,file={code}",
           "-drive", f"if=pflash,format=raw,unit=1,file={vars_file}",
           "-drive", f"format=raw,file={disk}" if disk else f"format=raw,file=fat:rw:{esp_dir}"]
    if secure:
        cmd += ["-global", "driver=cfi.pflash01,property=secure,value=on"]
    return cmd + list(extra)


# ---- the screen, through QMP ----

class Qmp:
    """The QEMU machine protocol on the pipes of a QEMU started with graphics=True."""

    def __init__(self, proc):
        self.proc = proc
        self.buf = b""
        self.ready = False

    def _line(self, deadline):
        while b"\n" not in self.buf:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.proc.stdout], [], [], left)[0]:
                raise TimeoutError("QMP: no answer")
            chunk = os.read(self.proc.stdout.fileno(), 4096)
            if not chunk:
                raise EOFError("QMP: QEMU closed its output")
            self.buf += chunk
        line, _, self.buf = self.buf.partition(b"\n")
        return json.loads(line)

    def command(self, name, timeout=20, **arguments):
        """Runs one command and returns its "return" value; events on the way are skipped."""
        deadline = time.monotonic() + timeout
        if not self.ready:
            self._line(deadline)  # the greeting
            self.ready = True
            self.command("qmp_capabilities", timeout)
        msg = {"execute": name}
        if arguments:
            msg["arguments"] = arguments
        self.proc.stdin.write(json.dumps(msg).encode() + b"\n")
        self.proc.stdin.flush()
        while True:
            answer = self._line(deadline)
            if "return" in answer:
                return answer["return"]
            if "error" in answer:
                raise RuntimeError(f"QMP {name}: {answer['error']}")


def read_ppm(path):
    """A binary PPM (what QEMU's screendump writes): (width, height, RGB bytes row by row)."""
    data = open(path, "rb").read()
    fields = []
    pos = 0
    while len(fields) < 4:
        while data[pos:pos + 1].isspace():
            pos += 1
        if data[pos:pos + 1] == b"#":
            pos = data.index(b"\n", pos)
            continue
        end = pos
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[pos:end])
        pos = end
    if fields[0] != b"P6" or int(fields[3]) != 255:
        raise ValueError(f"{path}: not an 8-bit binary PPM")
    w, h = int(fields[1]), int(fields[2])
    pixels = data[pos + 1:pos + 1 + w * h * 3]
    if len(pixels) != w * h * 3:
        raise ValueError(f"{path}: short pixel data")
    return w, h, pixels


def bmp24(width, height, colour):
    """A 24-bit uncompressed BMP whose pixel (x, y), y counted from the top, is colour(x, y) = (r, g, b)."""
    row_size = (width * 3 + 3) // 4 * 4
    rows = []
    for y in reversed(range(height)):  # stored bottom row first
        row = bytearray()
        for x in range(width):
            r, g, b = colour(x, y)
            row += bytes((b, g, r))
        rows.append(bytes(row) + b"\0" * (row_size - len(row)))
    pixels = b"".join(rows)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, len(pixels), 2835, 2835, 0, 0)
    header = struct.pack("<2sIHHI", b"BM", 14 + len(info) + len(pixels), 0, 0, 14 + len(info))
    return header + info + pixels


def boot(workdir, esp_files, timeout=120, stop_on=(), tpm=False, secure=False, vars_template=None, extra=(),
         disk=None, screendump=None):
    """Boots OVMF with esp_files on a FAT volume and returns the serial log.

    The run ends when QEMU exits (the report's init powers off), when one of the stop_on texts appears
    in the log (a boot that returns to the firmware never powers off), or at the timeout. With disk, that
    disk image is the boot disk and esp_files is not used. With screendump = (text, path), the machine
    has a VGA adapter and the screen is saved to path (PPM) as soon as text appears in the log; the
    result's screendump is then path, or None with screendump_error saying why."""
    os.makedirs(workdir, exist_ok=True)
    esp = make_esp_dir(os.path.join(workdir, "esp"), esp_files)
    vars_file = os.path.join(workdir, "vars.fd")
    shutil.copyfile(vars_template or (OVMF_VARS_SB if secure else OVMF_VARS), vars_file)
    log_file = os.path.join(workdir, "serial.log")
    open(log_file, "wb").close()
    code = OVMF_CODE_SB if secure else OVMF_CODE
    start = time.monotonic()
    timed_out = False
    with contextlib.ExitStack() as stack:
        qextra = list(extra)
        if tpm:
            qextra += stack.enter_context(Swtpm(workdir)).qemu_args()
        graphics = screendump is not None
        cmd = qemu_command(esp, vars_file, log_file, code=code, secure=secure, extra=qextra, disk=disk,
                           graphics=graphics)
        with open(os.path.join(workdir, "qemu.cmd"), "w") as f:
            f.write(" ".join(cmd) + "\n")
        stderr = stack.enter_context(open(os.path.join(workdir, "qemu.stderr"), "wb"))
        pipe = subprocess.PIPE if graphics else subprocess.DEVNULL
        proc = subprocess.Popen(cmd, stdin=pipe, stdout=pipe, stderr=stderr)
        if graphics:
            stack.callback(proc.stdin.close)
            stack.callback(proc.stdout.close)
        stop_on = tuple(stop_on) + DEAD_ENDS
        stop_seen_at = None
        shot, shot_error, shot_pending = None, None, graphics
        try:
            while proc.poll() is None:
                time.sleep(0.1 if shot_pending else 0.25)
                elapsed = time.monotonic() - start
                if elapsed > timeout:
                    timed_out = True
                    break
                text = _read(log_file) if stop_on or shot_pending else ""
                # Before the stop texts: a machine that stops right after the marker is still on screen.
                if shot_pending and screendump[0] in text:
                    shot_pending = False
                    try:
                        Qmp(proc).command("screendump", filename=os.path.abspath(screendump[1]))
                        shot = screendump[1]
                    except (OSError, ValueError, RuntimeError, EOFError) as e:
                        shot_error = str(e) or type(e).__name__
                if stop_on and stop_seen_at is None:
                    if any(s in text for s in stop_on):
                        stop_seen_at = elapsed
                # Give the firmware a moment to print what follows the stop text (its own boot messages).
                if stop_seen_at is not None and elapsed - stop_seen_at > 3:
                    break
        finally:
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(5)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
    r = BootResult(_read(log_file), timed_out, time.monotonic() - start)
    r.screendump = shot
    r.screendump_error = shot_error if graphics and not shot else None
    if graphics and not shot and not shot_error:
        r.screendump_error = f"{screendump[0]!r} never appeared in the log"
    return r


def _read(path):
    with open(path, "rb") as f:
        return f.read().decode("utf-8", "replace")
