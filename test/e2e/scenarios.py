"""The boot scenarios: each assembles an image, boots it once and checks what the kernel (or the probe
payload) received. A scenario takes the shared context and a Check on which it records failures, and
returns the boot's result (or None when it boots nothing).

How an image is started:
  direct    the image is \\EFI\\BOOT\\BOOTX64.EFI; the firmware's boot entry passes no load options;
  launcher  kv-launcher.efi is BOOTX64.EFI and starts \\kv\\image.efi with chosen load options;
  shell     no boot entry works, so OVMF's built-in shell runs startup.nsh, which starts \\kv\\image.efi
            with shell arguments.
"""
import hashlib
import importlib.machinery
import importlib.util
import os

import bench

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))


def _load_make_image():
    path = os.path.join(TOP, "tools", "make-image")
    loader = importlib.machinery.SourceFileLoader("make_image", path)
    spec = importlib.util.spec_from_loader("make_image", loader)
    mod = importlib.util.module_from_spec(spec)
    loader.exec_module(mod)
    return mod


make_image = _load_make_image()

BASE_CMDLINE = "console=ttyS0 panic=-1"
OSREL = b'NAME="Kelvane Test"\nID=kelvane-test\nVERSION_ID=1\n'
PROBE_STATUS = "0x8000000000000018"  # EFI_PROTOCOL_ERROR, what the probe returns
EFI_NOT_FOUND = "0x800000000000000e"
EFI_UNSUPPORTED = "0x8000000000000003"
# Where the launcher finds the image it starts.
LAUNCHED_IMAGE = "kv\\image.efi"
# Where shim looks for its second stage, which is where the shim scenarios put the image.
SHIM_STAGE2 = "efi\\boot\\grubx64.efi"
# The generation line every SBAT section starts with, then the probe's own component.
SBAT_PROBE = "sbat,1,SBAT Version,sbat,1,SBAT.md\nkv-probe,1,Kelvane,kv-probe,1,bench\n"
INITRD_MEDIA_LINE = "EFI stub: Loaded initrd from LINUX_EFI_INITRD_MEDIA_GUID device path"
UCODE_MARKER = ("kernel/x86/microcode/kv-marker.bin", b"kelvane microcode archive marker\n")
DTB_TABLE = "b1b621d5-f19c-41a5-830b-d9152c69aae0"
RANDOM_SEED_TABLE = "1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b"
PART_GUID = "6A3C1B7E-5F0D-4C2B-9E8A-1D2C3B4A5F60"


class Check:
    def __init__(self, name, workdir):
        self.name = name
        self.workdir = workdir
        self.failures = []
        self.notes = []

    def expect(self, cond, what):
        if not cond:
            self.failures.append(what)
        return cond

    def note(self, what):
        self.notes.append(what)


# ---- assembling and starting images ----

def image(ctx, workdir, groups, name="image.efi"):
    out = os.path.join(workdir, name)
    make_image.build(ctx.stub, out, groups)
    return out


def sect_file(name, path):
    return (name, open(path, "rb").read())


def sect_text(name, text):
    return (name, text.encode() if isinstance(text, str) else text)


def base_sections(ctx, cmdline=None, initrd=True, osrel=True, uname=True, linux=None):
    g = [sect_file(".linux", linux or ctx.vmlinuz)]
    if cmdline is not None:
        g.append(sect_text(".cmdline", cmdline))
    if initrd:
        g.append(sect_file(".initrd", ctx.initrd))
    if osrel:
        g.append(sect_text(".osrel", OSREL))
    if uname:
        g.append(sect_text(".uname", ctx.uname))
    return g


def profile_image(ctx, workdir):
    base = base_sections(ctx, cmdline=f"{BASE_CMDLINE} kv.profile=base")
    p0 = [sect_text(".profile", "ID=zero\n"), sect_text(".cmdline", f"{BASE_CMDLINE} kv.profile=0")]
    p1 = [sect_text(".profile", "ID=one\n"), sect_text(".cmdline", f"{BASE_CMDLINE} kv.profile=1")]
    # A third profile makes the section table outgrow the stub's header area, so these boots also cover
    # the appender moving the raw data of every section.
    p2 = [sect_text(".profile", "ID=two\n"), sect_text(".cmdline", f"{BASE_CMDLINE} kv.profile=2")]
    return image(ctx, workdir, [base, p0, p1, p2])


def run_direct(ctx, workdir, img, **kw):
    return bench.boot(workdir, {"EFI/BOOT/BOOTX64.EFI": img}, timeout=ctx.timeout, **kw)


def run_launcher(ctx, workdir, img, options=None, **kw):
    files = {"EFI/BOOT/BOOTX64.EFI": ctx.launcher, "kv/image.efi": img}
    if options is not None:
        files["kv/options.bin"] = options if isinstance(options, bytes) else bench.load_options_bytes(options)
    return bench.boot(workdir, files, timeout=ctx.timeout, stop_on=["kv-launcher: done", "kv-launcher: LoadImage failed"],
                      **kw)


def run_shell(ctx, workdir, img, args, **kw):
    # No \EFI\BOOT\BOOTX64.EFI: the firmware's boot entries fail and its shell runs startup.nsh.
    script = f"fs0:\r\n\\kv\\image.efi {args}\r\necho kv-shell: status %lasterror%\r\n"
    files = {"kv/image.efi": img, "startup.nsh": script.encode()}
    return bench.boot(workdir, files, timeout=ctx.timeout, stop_on=["kv-shell: status 0x"], **kw)


def sb_key(ctx):
    return bench.snakeoil_key(ctx.shared)


def signed(ctx, c, path, name=None):
    out = os.path.join(c.workdir, name or ("signed-" + os.path.basename(path)))
    return bench.sign(path, out, sb_key(ctx))


def gpt_boot(ctx, c, img, seed, **kw):
    disk = bench.make_gpt_disk(os.path.join(c.workdir, "disk.img"),
                               {"EFI/BOOT/BOOTX64.EFI": img, "loader/random-seed": seed}, PART_GUID)
    return bench.boot(c.workdir, {}, timeout=ctx.timeout, disk=disk, **kw), disk


def patched_major_version(src, dst, value=0):
    d = bytearray(open(src, "rb").read())
    pe = int.from_bytes(d[0x3C:0x40], "little")
    d[pe + 24 + 0x2C:pe + 24 + 0x2E] = value.to_bytes(2, "little")
    with open(dst, "wb") as f:
        f.write(d)
    return dst



# ---- reading what came through ----

def launcher_status(log):
    for line in log.splitlines():
        if "kv-launcher: returned " in line:
            return line.split("kv-launcher: returned ", 1)[1].strip()
    return None


def probe_report(log):
    """What the probe printed: load options (bytes), initrd (size, sha256), table GUIDs, end status."""
    rep = {"options": None, "initrd": None, "initrd_error": None, "tables": [], "end": None, "seen": False,
           "shim-lock": None, "shim-image-loader": None, "file-path": [], "image-device-path": [],
           "parent-file-path": [], "image-handle": None, "parent-handle": None}
    opts = bytearray()
    sha = {}
    size = None
    for raw in log.splitlines():
        line = raw.strip()
        if not line.startswith("kv-probe: "):
            continue
        rep["seen"] = True
        tag, _, rest = line[len("kv-probe: "):].partition(" ")
        if tag == "load-options-size":
            rep["options"] = b""
        elif tag == "load-options-hex":
            opts += bytes.fromhex(rest)
        elif tag == "initrd-size":
            size = int(rest)
        elif tag in ("initrd-sha256a", "initrd-sha256b"):
            sha[tag[-1]] = rest
        elif tag == "initrd":
            rep["initrd_error"] = rest
        elif tag == "table":
            rep["tables"].append(rest)
        elif tag == "end":
            rep["end"] = rest.split()[-1]
        elif tag in ("shim-lock", "shim-image-loader", "image-handle", "parent-handle"):
            rep[tag] = rest
        elif tag in ("file-path", "image-device-path", "parent-file-path"):
            # One node: "type/subtype" and, for a file-path node, its name.
            kind, _, arg = rest.partition(" ")
            rep[tag].append((kind, arg))
    if rep["options"] is not None:
        rep["options"] = bytes(opts)
    if size is not None:
        rep["initrd"] = (size, sha.get("a", "") + sha.get("b", ""))
    return rep


def path_file_name(nodes):
    """The file a device path names (its file-path nodes joined), lower-cased, or None."""
    names = [arg for kind, arg in nodes if kind == "04/04"]
    return "\\".join(n.strip("\\") for n in names).lower() if names else None


MEMORY_MAPPED = "01/03"


def probe_path(p, stub_file):
    """How the stub (loaded from stub_file) started the probe, from the probe's loaded-image record, whose
    file path is the kernel's memory-mapped node on either path:
      "firmware LoadImage"  a handle of its own, loaded from that memory path (or saying nothing of where
                            from), whose parent is the stub;
      "own loader"          a handle the firmware loaded from a file, its record rewritten to describe the
                            kernel: the stub's own handle (or the handle the stub itself runs under)."""
    if not p["file-path"] or p["file-path"][0][0] != MEMORY_MAPPED:
        return "unknown"
    if path_file_name(p["image-device-path"]) is not None:
        return "own loader"
    if path_file_name(p["parent-file-path"]) == stub_file:
        return "firmware LoadImage"
    return "unknown"


def probe_summary(p, stub_file):
    """The line to quote: what shim offered and the path taken."""
    yn = {"yes": "yes", "no": "no", None: "?"}
    return (f"shim offered: lock={yn[p['shim-lock']]} image-loader={yn[p['shim-image-loader']]}; "
            f"path: {probe_path(p, stub_file)}; parent: {path_file_name(p['parent-file-path'])}")


def check_clean_return(c, r):
    """After the stub returned to the launcher: the initrd media handle is withdrawn and the devicetree
    table is back as it was."""
    for line in ("kv-launcher: after return: initrd media absent",
                 "kv-launcher: after return: devicetree table as before"):
        c.expect(line in r.log, f"missing {line!r}")


def check_kernel_boot(c, r, cmdline, initrd_path=None):
    """The kernel booted, ran /init from the initrd, and saw the given command line."""
    rep = r.report
    if not c.expect(rep is not None, "no /init report on the serial console"
                    + (" (timed out)" if r.timed_out else "")):
        return None
    c.expect(rep["cmdline"] == cmdline, f"/proc/cmdline is {rep['cmdline']!r}, expected {cmdline!r}")
    c.expect("/init" in rep["files"], "/init missing from the initramfs")
    if initrd_path:
        init_sha = hashlib.sha256(open(bench.INIT_SCRIPT, "rb").read()).hexdigest()
        c.expect(rep["files"].get("/init", (0, ""))[1] == init_sha, "/init differs from the bench's script")
    c.expect(r.has(INITRD_MEDIA_LINE), f"the kernel did not log {INITRD_MEDIA_LINE!r}")
    return rep


def check_profile_file(c, rep, text):
    want = hashlib.sha256(text.encode()).hexdigest()
    got = rep["files"].get("/.extra/profile")
    c.expect(got is not None and got[1] == want, f"/.extra/profile should hold {text!r}, found {got}")


def efivar_text(rep, name):
    v = rep["efivars"].get(f"{name}-4a67b082-0a4c-41cf-b6c7-440b29bb8c4f")
    return None if v is None else v.decode("utf-16-le", "replace").rstrip("\0")


def check_seed_file(c, disk, seed):
    new = bench.read_gpt_esp_file(disk, "loader/random-seed")
    c.expect(len(new) == len(seed), f"the seed file changed size: {len(new)}")
    c.expect(new[:32] != seed[:32] and new[32:] == b"\0" * (len(seed) - 32),
             "the seed file was not refreshed (new 32 bytes, zeros after them)")


def sha256(b):
    return hashlib.sha256(b).digest()


def pcr_extend(pcr, digest):
    return sha256(pcr + digest)


def located_sections(img_path, profile=0):
    """The stub's view of its sections: the first of each name among the base sections, then those of
    the selected profile in their place. {name: bytes as loaded in memory}."""
    data = open(img_path, "rb").read()
    pe = make_image.Pe(data)
    secs = pe.sections()
    starts = [i for i, s in enumerate(secs) if s["name"] == ".profile"]
    base = secs[:starts[0]] if starts else secs
    ranges = [base]
    if starts and profile < len(starts):
        end = starts[profile + 1] if profile + 1 < len(starts) else len(secs)
        ranges.append(secs[starts[profile]:end])
    out = {}
    for rng in ranges:
        seen = set()
        for s in rng:
            if s["name"] in seen or s["vsize"] == 0:
                continue
            seen.add(s["name"])
            raw = data[s["rptr"]:s["rptr"] + min(s["rsize"], s["vsize"])]
            out[s["name"]] = raw + b"\0" * (s["vsize"] - len(raw))
    return out


def predict_pcr11(img_path, profile=0):
    """Each present known section but .pcrsig, in the stub's order: its name with NUL, then its contents."""
    secs = located_sections(img_path, profile)
    pcr = b"\0" * 32
    for name in make_image.SECTION_ORDER:
        if name == ".pcrsig" or name not in secs:
            continue
        pcr = pcr_extend(pcr, sha256(name.encode() + b"\0"))
        pcr = pcr_extend(pcr, sha256(secs[name]))
    return pcr.hex()



# ---- scenarios ----

def sc_image_tool(ctx, c):
    """No boot: the two ways of assembling an image agree, and the appender grows the header area
    (moving every section's raw data) when the section table outgrows it."""
    payload = [[sect_text(".linux", b"K" * 5000), sect_text(".cmdline", "a b c"), sect_text(".initrd", b"I" * 70000),
                sect_text(".osrel", OSREL), sect_text(".uname", "6.1.0-test")]]
    a = make_image.build(ctx.stub, os.path.join(c.workdir, "objcopy.efi"), payload)
    b = make_image.build(ctx.stub, os.path.join(c.workdir, "appender.efi"), payload, appender=True)

    def view(path):
        data = open(path, "rb").read()
        pe = make_image.Pe(data)
        secs = [(s["name"], s["va"], s["vsize"], hashlib.sha256(data[s["rptr"]:s["rptr"] + min(s["rsize"], s["vsize"])]).hexdigest())
                for s in pe.sections()]
        size_of_image = int.from_bytes(data[pe.opt + 56:pe.opt + 60], "little")
        return secs, size_of_image

    va, vb = view(a), view(b)
    c.expect(va == vb, f"objcopy and the appender disagree:\n{va}\n{vb}")
    names = [n for n, *_ in va[0]]
    c.expect(names[-5:] == [".linux", ".osrel", ".cmdline", ".initrd", ".uname"], f"section order {names}")
    c.expect(all(v % 4096 == 0 for _, v, *_ in va[0]), "payload sections not page-aligned")
    # Sixty extra headers do not fit in the stub's first 512 bytes of headers.
    many = [[sect_text(".linux", b"K" * 100)]] + [[sect_text(".profile", f"ID={i}"), sect_text(".cmdline", f"p{i}")]
                                                    for i in range(30)]
    m = make_image.build(ctx.stub, os.path.join(c.workdir, "many.efi"), many)
    secs, size = view(m)
    c.expect(len([n for n, *_ in secs if n == ".profile"]) == 30, "not all profiles present")
    data = open(m, "rb").read()
    stub_secs = make_image.Pe(open(ctx.stub, "rb").read()).sections()
    stub_data = open(ctx.stub, "rb").read()
    for old, new in zip(stub_secs, make_image.Pe(data).sections()):
        c.expect(stub_data[old["rptr"]:old["rptr"] + old["rsize"]] == data[new["rptr"]:new["rptr"] + new["rsize"]],
                 f"section {old['name']} of the stub moved wrongly")
    c.expect(secs[-1][3] == hashlib.sha256(b"p29").hexdigest(), "last section's contents")
    return None


def sc_bench_kernel(ctx, c):
    """The bench itself: the distribution kernel started by the launcher with initrd= on its command line."""
    esp_initrd = "initrd.img"
    opts = f"initrd=\\{esp_initrd} {BASE_CMDLINE} kv.bench=1"
    r = bench.boot(c.workdir, {"EFI/BOOT/BOOTX64.EFI": ctx.launcher, "kv/image.efi": ctx.vmlinuz,
                               esp_initrd: ctx.initrd, "kv/options.bin": bench.load_options_bytes(opts)},
                   timeout=ctx.timeout)
    rep = r.report
    if c.expect(rep is not None, "no /init report"):
        c.expect(rep["cmdline"] == opts, f"/proc/cmdline is {rep['cmdline']!r}")
        c.expect("/init" in rep["files"], "/init missing")
        c.expect(rep["efi"], "/sys/firmware/efi missing")
    return r


def sc_embedded(ctx, c):
    """(a) .linux .cmdline .initrd .osrel .uname, started by the firmware's boot entry."""
    cmdline = f"{BASE_CMDLINE} kv.scenario=embedded"
    img = image(ctx, c.workdir, [base_sections(ctx, cmdline=cmdline)])
    r = run_direct(ctx, c.workdir, img)
    rep = check_kernel_boot(c, r, cmdline, ctx.initrd)
    if rep:
        osrel = rep["files"].get("/.extra/os-release")
        c.expect(osrel is not None and osrel[1] == hashlib.sha256(OSREL).hexdigest(),
                 f"/.extra/os-release should hold the .osrel section, found {osrel}")
    return r


def sc_ucode(ctx, c):
    """(b) .ucode and .initrd: the kernel unpacks both archives."""
    cmdline = f"{BASE_CMDLINE} kv.scenario=ucode"
    ucode = bench.single_file_cpio([UCODE_MARKER])
    g = base_sections(ctx, cmdline=cmdline) + [sect_text(".ucode", ucode)]
    r = run_direct(ctx, c.workdir, image(ctx, c.workdir, [g]))
    rep = check_kernel_boot(c, r, cmdline, ctx.initrd)
    if rep:
        want = hashlib.sha256(UCODE_MARKER[1]).hexdigest()
        got = rep["files"].get("/" + UCODE_MARKER[0])
        c.expect(got is not None and got[1] == want, f"the .ucode archive's file is missing or differs: {got}")
    return r


def sc_options_override(ctx, c):
    """(d) load options without a selector replace the embedded command line (Secure Boot off)."""
    opts = f"{BASE_CMDLINE} kv.override=1"
    img = image(ctx, c.workdir, [base_sections(ctx, cmdline=f"{BASE_CMDLINE} kv.embedded=1")])
    r = run_launcher(ctx, c.workdir, img, opts)
    check_kernel_boot(c, r, opts)
    return r


def sc_options_control_char(ctx, c):
    """Load options holding a control character are ignored whole: the embedded command line stands."""
    cmdline = f"{BASE_CMDLINE} kv.embedded=1"
    img = image(ctx, c.workdir, [base_sections(ctx, cmdline=cmdline)])
    r = run_launcher(ctx, c.workdir, img, bench.load_options_bytes(f"@1 {BASE_CMDLINE}\tkv.tab=1"))
    check_kernel_boot(c, r, cmdline)
    return r


def sc_no_linux(ctx, c):
    """(e) an image without .linux returns to the firmware."""
    img = image(ctx, c.workdir, [[sect_text(".cmdline", BASE_CMDLINE), sect_text(".osrel", OSREL)]])
    r = run_launcher(ctx, c.workdir, img)
    c.expect(r.has("Image lacks .linux section."), "missing 'Image lacks .linux section.'")
    c.expect(launcher_status(r.log) == EFI_NOT_FOUND, f"stub returned {launcher_status(r.log)}, expected EFI_NOT_FOUND")
    check_clean_return(c, r)
    return r


def sc_profile_default(ctx, c):
    """(c) profiles, no load options: profile 0's .cmdline."""
    r = run_direct(ctx, c.workdir, profile_image(ctx, c.workdir))
    rep = check_kernel_boot(c, r, f"{BASE_CMDLINE} kv.profile=0")
    if rep:
        check_profile_file(c, rep, "ID=zero\n")
    return r


def sc_profile_options_selector(ctx, c):
    """(c) load options "@1": profile 1's .cmdline, the base .linux."""
    r = run_launcher(ctx, c.workdir, profile_image(ctx, c.workdir), "@1")
    rep = check_kernel_boot(c, r, f"{BASE_CMDLINE} kv.profile=1")
    if rep:
        check_profile_file(c, rep, "ID=one\n")
    return r


def sc_profile_options_words(ctx, c):
    """(c)+(d) load options "@1 words": profile 1, and the words replace the embedded command line."""
    words = f"{BASE_CMDLINE} kv.opts=1"
    r = run_launcher(ctx, c.workdir, profile_image(ctx, c.workdir), f"@1  {words} ")
    rep = check_kernel_boot(c, r, words)
    if rep:
        check_profile_file(c, rep, "ID=one\n")
    return r


def sc_profile_shell(ctx, c):
    """(c) shell arguments "@1" and words: profile 1, the words as the command line."""
    words = f"{BASE_CMDLINE} kv.shell=1"
    r = run_shell(ctx, c.workdir, profile_image(ctx, c.workdir), f"@1 {words}")
    rep = check_kernel_boot(c, r, words)
    if rep:
        check_profile_file(c, rep, "ID=one\n")
    return r


def sc_profile_shell_selector(ctx, c):
    """(c) the lone shell argument "@1": profile 1 with its own .cmdline."""
    r = run_shell(ctx, c.workdir, profile_image(ctx, c.workdir), "@1")
    rep = check_kernel_boot(c, r, f"{BASE_CMDLINE} kv.profile=1")
    if rep:
        check_profile_file(c, rep, "ID=one\n")
    return r


def sc_profile_missing(ctx, c):
    """(c) a profile that does not exist: the stub returns to the firmware."""
    r = run_launcher(ctx, c.workdir, profile_image(ctx, c.workdir), "@5 quiet")
    c.expect(r.has("Unable to locate embedded per-profile PE sections: "),
             "missing 'Unable to locate embedded per-profile PE sections: ...'")
    c.expect(launcher_status(r.log) == EFI_NOT_FOUND, f"stub returned {launcher_status(r.log)}, expected EFI_NOT_FOUND")
    c.expect(r.report is None, "a kernel booted")
    return r


def sc_probe(ctx, c):
    """The probe as .linux: the command line as load options, the joined initrd through LoadFile2
    (.ucode first, each piece padded to 4 bytes), then the probe's status back through the stub."""
    cmdline = "kv.probe=1 quiet"
    ucode = b"UCODE" * 7  # 35 bytes: padded to 36 in the joined initrd
    initrd = bytes(range(256)) * 9 + b"xyz"
    img = image(ctx, c.workdir, [[sect_file(".linux", ctx.probe), sect_text(".cmdline", cmdline),
                                  sect_text(".initrd", initrd), sect_text(".ucode", ucode)]])
    r = run_launcher(ctx, c.workdir, img)
    p = probe_report(r.log)
    if not c.expect(p["seen"], "the probe did not run"):
        return r
    c.expect(p["options"] == bench.load_options_bytes(cmdline),
             f"probe load options {p['options']!r}, expected the embedded command line")
    joined = ucode + b"\0" * (-len(ucode) % 4) + initrd + b"\0" * (-len(initrd) % 4)
    want = (len(joined), hashlib.sha256(joined).hexdigest())
    c.expect(p["initrd"] == want, f"probe initrd {p['initrd']} ({p['initrd_error']}), expected {want}")
    c.expect(p["end"] == PROBE_STATUS, f"probe end {p['end']}")
    # Without Secure Boot the stub's own loader runs the probe under the stub's handle: the record names
    # the memory path, the handle was loaded from \kv\image.efi, and its parent is the launcher.
    c.note(probe_summary(p, LAUNCHED_IMAGE))
    c.expect(probe_path(p, LAUNCHED_IMAGE) == "own loader",
             f"path {probe_path(p, LAUNCHED_IMAGE)}, expected the stub's own loader")
    c.expect(path_file_name(p["image-device-path"]) == LAUNCHED_IMAGE,
             f"the probe's handle was loaded from {path_file_name(p['image-device-path'])}, not the stub's file")
    c.expect(path_file_name(p["parent-file-path"]) == "efi\\boot\\bootx64.efi",
             f"the probe's parent is {path_file_name(p['parent-file-path'])}, expected the launcher")
    c.expect(r.has("Error starting kernel image: "), "the stub did not report the payload's return")
    c.expect(launcher_status(r.log) == PROBE_STATUS,
             f"stub returned {launcher_status(r.log)}, expected the probe's {PROBE_STATUS}")
    check_clean_return(c, r)
    return r


def sc_probe_shell(ctx, c):
    """The probe from the shell without arguments: the embedded command line, single initrd in place."""
    cmdline = "kv.probe=shell"
    initrd = b"single-initrd-piece" * 3
    img = image(ctx, c.workdir, [[sect_file(".linux", ctx.probe), sect_text(".cmdline", cmdline),
                                  sect_text(".initrd", initrd)]])
    r = run_shell(ctx, c.workdir, img, "")
    p = probe_report(r.log)
    if not c.expect(p["seen"], "the probe did not run"):
        return r
    c.expect(p["options"] == bench.load_options_bytes(cmdline), f"probe load options {p['options']!r}")
    # A single piece is handed over as it is, unpadded.
    c.expect(p["initrd"] == (len(initrd), hashlib.sha256(initrd).hexdigest()), f"probe initrd {p['initrd']}")
    c.expect("kv-shell: status 0x" in r.log, "the shell did not get control back")
    return r


def sc_probe_devicetree(ctx, c):
    """The probe sees the embedded .dtb installed as the devicetree configuration table, unchanged."""
    dtb = bench.make_fdt("kelvane,bench-board")
    img = image(ctx, c.workdir, [[sect_file(".linux", ctx.probe), sect_text(".dtb", dtb)]])
    r = run_launcher(ctx, c.workdir, img)
    p = probe_report(r.log)
    if not c.expect(p["seen"], "the probe did not run"):
        return r
    c.expect(DTB_TABLE in p["tables"], "no devicetree configuration table")
    digest = hashlib.sha256(dtb).hexdigest()
    c.expect(f"kv-probe: devicetree-sha256a {digest[:32]}" in r.log and
             f"kv-probe: devicetree-sha256b {digest[32:]}" in r.log, "the installed devicetree differs from .dtb")
    c.expect(launcher_status(r.log) == PROBE_STATUS, f"stub returned {launcher_status(r.log)}")
    check_clean_return(c, r)
    return r


def sc_probe_random_seed(ctx, c):
    """On a GPT disk whose ESP holds \\loader\\random-seed: the probe gets a 32-byte seed table and the
    file is rewritten in place."""
    seed = bytes(range(64))
    img = image(ctx, c.workdir, [[sect_file(".linux", ctx.probe), sect_text(".cmdline", "kv.seed=1")]])
    r, disk = gpt_boot(ctx, c, img, seed, stop_on=["kv-probe: end"], extra=["-device", "virtio-rng-pci"])
    p = probe_report(r.log)
    if c.expect(p["seen"], "the probe did not run"):
        c.expect(RANDOM_SEED_TABLE in p["tables"], "no random seed table")
        c.expect("kv-probe: random-seed size 32" in r.log, "the seed table does not hold 32 bytes")
    check_seed_file(c, disk, seed)
    return r


def addon(ctx, workdir, name, cmdline):
    """An add-on: a small EFI application of the bench's (never started) carrying a .cmdline section."""
    out = os.path.join(workdir, name)
    make_image.build(ctx.launcher, out, [[sect_text(".cmdline", cmdline)]])
    return out


SIDECARS = {
    "EFI/BOOT/BOOTX64.EFI.extra.d/local.cred": ("/.extra/credentials/local.cred", b"local credential\n"),
    "EFI/BOOT/BOOTX64.EFI.extra.d/ext.raw": ("/.extra/sysext/ext.raw", b"S" * 1000),
    "EFI/BOOT/BOOTX64.EFI.extra.d/conf.confext.raw": ("/.extra/confext/conf.confext.raw", b"C" * 777),
    "loader/credentials/global.cred": ("/.extra/global_credentials/global.cred", b"global credential"),
    "loader/extensions/gext.raw": ("/.extra/global_sysext/gext.raw", b"G" * 4096),
    "loader/extensions/gconf.confext.raw": ("/.extra/global_confext/gconf.confext.raw", b"F" * 3),
}


def sc_addons_sidecars(ctx, c):
    """Add-ons (global, then the image's own directory) extend the command line; credentials and
    extension images beside the image and in the global directories reach the initramfs under .extra.
    The local add-on's text is decoded over its whole section: the NUL that a broken UTF-8 sequence
    swallows does not end it."""
    cmdline = f"{BASE_CMDLINE} kv.sidecars=1"
    img = image(ctx, c.workdir, [base_sections(ctx, cmdline=cmdline)])
    local = b"kv.addon=local\xc3\0 kv.addon=after"
    files = {"EFI/BOOT/BOOTX64.EFI": img,
             "loader/addons/global.addon.efi": addon(ctx, c.workdir, "global.addon.efi", "kv.addon=global"),
             "EFI/BOOT/BOOTX64.EFI.extra.d/local.addon.efi": addon(ctx, c.workdir, "local.addon.efi", local)}
    files.update({path: data for path, (_, data) in SIDECARS.items()})
    r = bench.boot(c.workdir, files, timeout=ctx.timeout, tpm=True)
    rep = check_kernel_boot(c, r, f"{cmdline} kv.addon=global kv.addon=local kv.addon=after")
    if rep:
        for _, (dest, data) in SIDECARS.items():
            got = rep["files"].get(dest)
            c.expect(got == (len(data), hashlib.sha256(data).hexdigest()), f"{dest} missing or different: {got}")
        # Every archive of each pair was packed and measured.
        for name, pcr in (("StubPcrKernelImage", "11"), ("StubPcrKernelParameters", "12"),
                          ("StubPcrInitRDSysExts", "13"), ("StubPcrInitRDConfExts", "12")):
            c.expect(efivar_text(rep, name) == pcr, f"{name} is {efivar_text(rep, name)!r}, expected {pcr!r}")
        c.expect(rep["pcrs"].get(13, "00" * 32) != "00" * 32, "PCR 13 untouched by the system extension archives")
    return r


def sc_variables(ctx, c):
    """Without a TPM: the variables that describe the boot, and no PCR variables."""
    img = image(ctx, c.workdir, [base_sections(ctx, cmdline=f"{BASE_CMDLINE} kv.vars=1")])
    r = run_launcher(ctx, c.workdir, img)
    rep = check_kernel_boot(c, r, f"{BASE_CMDLINE} kv.vars=1")
    if not rep:
        return r
    info = efivar_text(rep, "StubInfo")
    c.expect(info is not None and info.startswith("kelvane-stub "), f"StubInfo is {info!r}")
    feats = rep["efivars"].get("StubFeatures-4a67b082-0a4c-41cf-b6c7-440b29bb8c4f")
    c.expect(feats == (0xFFF).to_bytes(8, "little"), f"StubFeatures is {feats!r}")
    c.expect(efivar_text(rep, "StubProfile") == "0", f"StubProfile is {efivar_text(rep, 'StubProfile')!r}")
    c.expect(efivar_text(rep, "StubImageIdentifier") == "\\kv\\image.efi",
             f"StubImageIdentifier is {efivar_text(rep, 'StubImageIdentifier')!r}")
    c.expect(efivar_text(rep, "LoaderImageIdentifier") == "\\kv\\image.efi",
             f"LoaderImageIdentifier is {efivar_text(rep, 'LoaderImageIdentifier')!r}")
    ftype = efivar_text(rep, "LoaderFirmwareType")
    c.expect(ftype is not None and ftype.startswith("UEFI 2."), f"LoaderFirmwareType is {ftype!r}")
    finfo = efivar_text(rep, "LoaderFirmwareInfo")
    c.expect(finfo is not None and finfo.startswith("EDK II "), f"LoaderFirmwareInfo is {finfo!r}")
    c.expect(efivar_text(rep, "LoaderTpm2ActivePcrBanks") == "0x00000000",
             f"LoaderTpm2ActivePcrBanks is {efivar_text(rep, 'LoaderTpm2ActivePcrBanks')!r}")
    c.expect(efivar_text(rep, "StubPcrKernelImage") is None, "StubPcrKernelImage written without a TPM")
    # The volume QEMU makes from a directory sits behind an MBR: no partition GUID to publish.
    c.expect(efivar_text(rep, "StubDevicePartUUID") is None, "StubDevicePartUUID on an MBR volume")
    return r


def sc_tpm(ctx, c):
    """With a TPM: PCR 11 holds the sections, PCR 12 the load options, and the PCR variables say so."""
    opts = f"{BASE_CMDLINE} kv.tpm=1"
    img = image(ctx, c.workdir, [base_sections(ctx, cmdline=f"{BASE_CMDLINE} kv.embedded=1")])
    r = run_launcher(ctx, c.workdir, img, opts, tpm=True)
    rep = check_kernel_boot(c, r, opts)
    if not rep:
        return r
    if not c.expect(rep["pcrs"], "no PCRs in /sys/class/tpm/tpm0/pcr-sha256"):
        return r
    c.expect(rep["pcrs"].get(11) == predict_pcr11(img), f"PCR 11 is {rep['pcrs'].get(11)}, predicted {predict_pcr11(img)}")
    pcr12 = pcr_extend(b"\0" * 32, sha256(bench.load_options_bytes(opts))).hex()
    c.expect(rep["pcrs"].get(12) == pcr12, f"PCR 12 is {rep['pcrs'].get(12)}, predicted {pcr12}")
    c.expect(rep["pcrs"].get(13) == "00" * 32, f"PCR 13 is {rep['pcrs'].get(13)}, expected untouched")
    c.expect(efivar_text(rep, "StubPcrKernelImage") == "11", "StubPcrKernelImage is not \"11\"")
    # The credential archives feed the same flag as the load options; with no credentials to pack they
    # report no measurement, and the variable stays unwritten (addons-sidecars has them).
    c.expect(efivar_text(rep, "StubPcrKernelParameters") is None, "StubPcrKernelParameters written without credentials")
    banks = efivar_text(rep, "LoaderTpm2ActivePcrBanks")
    c.expect(banks is not None and banks not in ("0x00000000",), f"LoaderTpm2ActivePcrBanks is {banks!r}")
    return r


def sc_smbios_extra(ctx, c):
    """An SMBIOS OEM string extends the embedded command line (outside a confidential VM)."""
    cmdline = f"{BASE_CMDLINE} kv.embedded=1"
    img = image(ctx, c.workdir, [base_sections(ctx, cmdline=cmdline)])
    r = run_direct(ctx, c.workdir, img,
                   extra=["-smbios", "type=11,value=io.kelvane.stub.kernel-cmdline-extra=kv.smbios=1  kv.two"])
    check_kernel_boot(c, r, f"{cmdline} kv.smbios=1  kv.two")
    return r


def sc_gpt_esp(ctx, c):
    """The kernel from a GPT disk: the partition's GUID is published. The machine has no RNG device and
    no system token is stored, so the seed file must be left alone."""
    cmdline = f"{BASE_CMDLINE} kv.gpt=1"
    seed = b"\xa5" * 48
    img = image(ctx, c.workdir, [base_sections(ctx, cmdline=cmdline)])
    r, disk = gpt_boot(ctx, c, img, seed)
    rep = check_kernel_boot(c, r, cmdline)
    if rep:
        for name in ("LoaderDevicePartUUID", "StubDevicePartUUID"):
            v = efivar_text(rep, name)
            c.expect(v == PART_GUID, f"{name} is {v!r}, expected {PART_GUID}")
        c.expect(efivar_text(rep, "StubImageIdentifier") == "\\EFI\\BOOT\\BOOTX64.EFI",
                 f"StubImageIdentifier is {efivar_text(rep, 'StubImageIdentifier')!r}")
    c.expect(bench.read_gpt_esp_file(disk, "loader/random-seed") == seed,
             "the seed file was rewritten without entropy from the firmware or a system token")
    return r


def sc_handover(ctx, c, ucode=False):
    """A kernel whose PE header gives major image version 0 starts through the x86 EFI handover entry;
    the initrd goes through the boot parameters.

    Without .ucode the initrd is the .initrd section in place, right after .linux in memory; the kernel
    started in place there decompresses over the bytes that follow it (it needs init_size bytes from its
    protected-mode code, after the setup sectors), unless the stub gives it room. With .ucode the pieces are joined into pages of their own."""
    cmdline = f"{BASE_CMDLINE} kv.handover=1"
    kernel = patched_major_version(ctx.vmlinuz, os.path.join(c.workdir, "vmlinuz-v0"))
    # No .osrel either: its archive would be a second piece, and the pieces would be joined elsewhere.
    g = base_sections(ctx, cmdline=cmdline, linux=kernel, osrel=False)
    if ucode:
        g.append(sect_text(".ucode", bench.single_file_cpio([UCODE_MARKER])))
    img = image(ctx, c.workdir, [g])
    r = run_direct(ctx, c.workdir, img)
    rep = r.report
    if c.expect(rep is not None, "no /init report" + (" (timed out)" if r.timed_out else "")):
        c.expect(rep["cmdline"] == cmdline, f"/proc/cmdline is {rep['cmdline']!r}")
        c.expect("/init" in rep["files"], "/init missing")
    c.expect(not r.has(INITRD_MEDIA_LINE), "the initrd came through the media device path, not the boot parameters")
    return r


def sc_sb_direct(ctx, c):
    """Secure Boot (snakeoil keys): the signed image boots its embedded kernel with the embedded command line."""
    cmdline = f"{BASE_CMDLINE} kv.sb=1"
    img = signed(ctx, c, image(ctx, c.workdir, [base_sections(ctx, cmdline=cmdline)]))
    r = bench.boot(c.workdir, {"EFI/BOOT/BOOTX64.EFI": img}, timeout=ctx.timeout, secure=True)
    rep = check_kernel_boot(c, r, cmdline)
    if rep:
        sb = rep["efivars"].get("SecureBoot-8be4df61-93ca-11d2-aa0d-00e098032b8c")
        c.expect(sb == b"\x01", f"SecureBoot variable is {sb!r}: the firmware did not enforce")
    return r


def sc_sb_options_ignored(ctx, c):
    """Secure Boot: load options do not replace an embedded command line."""
    cmdline = f"{BASE_CMDLINE} kv.sb=embedded"
    img = signed(ctx, c, image(ctx, c.workdir, [base_sections(ctx, cmdline=cmdline)]))
    files = {"EFI/BOOT/BOOTX64.EFI": signed(ctx, c, ctx.launcher), "kv/image.efi": img,
             "kv/options.bin": bench.load_options_bytes(f"{BASE_CMDLINE} kv.sb=options")}
    r = bench.boot(c.workdir, files, timeout=ctx.timeout, secure=True, stop_on=["kv-launcher: returned"])
    check_kernel_boot(c, r, cmdline)
    return r


def sc_sb_unsigned(ctx, c):
    """Secure Boot: the firmware refuses an unsigned image (the bench's Secure Boot is real)."""
    img = image(ctx, c.workdir, [base_sections(ctx, cmdline=BASE_CMDLINE)])
    files = {"EFI/BOOT/BOOTX64.EFI": signed(ctx, c, ctx.launcher), "kv/image.efi": img}
    r = bench.boot(c.workdir, files, timeout=ctx.timeout, secure=True, stop_on=["kv-launcher: "])
    c.expect("kv-launcher: LoadImage failed 0x800000000000001a" in r.log or
             "kv-launcher: LoadImage failed 0x800000000000000f" in r.log,
             "the unsigned image was not refused with Security Violation or Access Denied")
    c.expect(r.report is None, "a kernel booted")
    return r


def sc_sb_shim(ctx, c):
    """Secure Boot through shim: signed shim as BOOTX64.EFI starts the signed image as grubx64.efi; the stub
    starts the kernel through the firmware's loader with shim's help."""
    cmdline = f"{BASE_CMDLINE} kv.shim=1"
    img = signed(ctx, c, image(ctx, c.workdir, [base_sections(ctx, cmdline=cmdline)]))
    files = {"EFI/BOOT/BOOTX64.EFI": signed(ctx, c, bench.SHIM), "EFI/BOOT/grubx64.efi": img}
    r = bench.boot(c.workdir, files, timeout=ctx.timeout, secure=True)
    rep = check_kernel_boot(c, r, cmdline)
    if rep:
        c.expect(any(n.endswith("-605dab50-e046-4300-abb6-3dd810dd8b23") for n in rep["efivar_names"]),
                 "no variable of shim's: did shim start the image?")
    return r


def sc_sb_shim_probe(ctx, c):
    """Secure Boot through shim with the probe as the kernel: which of shim's protocols the payload finds,
    and that the stub started it through LoadImage (a handle of its own, whose parent is the stub) rather
    than its own loader. Shim checks what its LoadImage gets as it checks its second stage, so the probe
    carries an SBAT section and is signed with the key in db."""
    cmdline = "kv.shim-probe=1"
    initrd = b"shim-probe-initrd" * 5
    probe = make_image.build(ctx.probe, os.path.join(c.workdir, "kv-probe-sbat.efi"), [[sect_text(".sbat", SBAT_PROBE)]])
    probe = signed(ctx, c, probe, "signed-kv-probe.efi")
    img = signed(ctx, c, image(ctx, c.workdir, [[sect_file(".linux", probe), sect_text(".cmdline", cmdline),
                                                 sect_text(".initrd", initrd)]]))
    files = {"EFI/BOOT/BOOTX64.EFI": signed(ctx, c, bench.SHIM), "EFI/BOOT/grubx64.efi": img}
    r = bench.boot(c.workdir, files, timeout=ctx.timeout, secure=True,
                   stop_on=["kv-probe: end", "Error loading inner kernel with shim", "BdsDxe: No bootable option"])
    p = probe_report(r.log)
    if not c.expect(p["seen"], "the probe did not run"):
        return r
    summary = probe_summary(p, SHIM_STAGE2)
    c.note(summary)
    with open(os.path.join(c.workdir, "summary.txt"), "w") as f:
        f.write(summary + "\n")
    c.expect(p["shim-lock"] == "yes", "the shim lock protocol is not there: did shim start the image?")
    c.expect(probe_path(p, SHIM_STAGE2) == "firmware LoadImage",
             f"path {probe_path(p, SHIM_STAGE2)}, expected the firmware's LoadImage")
    c.expect(p["image-handle"] != p["parent-handle"], "the probe's handle is its own parent")
    c.expect(path_file_name(p["parent-file-path"]) == SHIM_STAGE2,
             f"the probe's parent is {path_file_name(p['parent-file-path'])}, expected the stub (grubx64.efi)")
    c.expect(p["options"] == bench.load_options_bytes(cmdline), f"probe load options {p['options']!r}")
    c.expect(p["initrd"] == (len(initrd), hashlib.sha256(initrd).hexdigest()), f"probe initrd {p['initrd']}")
    return r


def sc_sb_shim_probe_nosbat(ctx, c):
    """Secure Boot through shim: a signed payload without an SBAT section is refused by the LoadImage the
    stub calls (shim checks it; the stub installs no override of its own when shim offers its image
    loader), and the stub returns without starting anything."""
    probe = signed(ctx, c, ctx.probe, "signed-kv-probe.efi")
    img = signed(ctx, c, image(ctx, c.workdir, [[sect_file(".linux", probe), sect_text(".cmdline", "kv.nosbat=1")]]))
    files = {"EFI/BOOT/BOOTX64.EFI": signed(ctx, c, bench.SHIM), "EFI/BOOT/grubx64.efi": img}
    r = bench.boot(c.workdir, files, timeout=ctx.timeout, secure=True,
                   stop_on=["kv-probe: end", "Error loading inner kernel with shim", "BdsDxe: No bootable option"])
    c.expect(not probe_report(r.log)["seen"], "the probe ran without an SBAT section")
    c.expect(r.has("Verification failed"), "shim did not report refusing the payload")
    c.expect(r.has("Error loading inner kernel with shim: Load error"),
             "missing 'Error loading inner kernel with shim: Load error'")
    return r


def sc_shim_probe_nosb(ctx, c):
    """Shim without Secure Boot: its protocols are there, yet the stub starts the probe with its own loader."""
    cmdline = "kv.shim-nosb=1"
    img = image(ctx, c.workdir, [[sect_file(".linux", ctx.probe), sect_text(".cmdline", cmdline)]])
    files = {"EFI/BOOT/BOOTX64.EFI": bench.SHIM, "EFI/BOOT/grubx64.efi": img}
    r = bench.boot(c.workdir, files, timeout=ctx.timeout, stop_on=["kv-probe: end", "BdsDxe: No bootable option"])
    p = probe_report(r.log)
    if not c.expect(p["seen"], "the probe did not run"):
        return r
    # Shim runs its second stage under its own handle, so the record is the one shim was loaded with.
    c.note(probe_summary(p, SHIM_STAGE2) + f"; handle loaded from {path_file_name(p['image-device-path'])}")
    c.expect(probe_path(p, SHIM_STAGE2) == "own loader", f"path {probe_path(p, SHIM_STAGE2)}, expected the own loader")
    c.expect(p["options"] == bench.load_options_bytes(cmdline), f"probe load options {p['options']!r}")
    c.expect(r.has("Error starting kernel image: "), "the stub did not report the payload's return")
    return r


def sc_handover_noflag(ctx, c):
    """A kernel without the 64-bit EFI handover flag, sent to the handover entry by major image version 0,
    is refused with a message, and the stub returns to its caller."""
    d = bytearray(open(ctx.vmlinuz, "rb").read())
    version = int.from_bytes(d[0x206:0x208], "little")
    c.expect(version >= 0x020C, f"boot protocol {version:#x} has no xloadflags")
    d[0x236] &= ~(1 << 3) & 0xFF  # XLF_EFI_HANDOVER_64
    kernel = os.path.join(c.workdir, "vmlinuz-noflag")
    with open(kernel, "wb") as f:
        f.write(d)
    kernel = patched_major_version(kernel, kernel)
    img = image(ctx, c.workdir, [base_sections(ctx, cmdline=BASE_CMDLINE, linux=kernel, osrel=False)])
    r = run_launcher(ctx, c.workdir, img)
    c.expect(r.has("Kernel does not support EFI handover protocol."),
             "missing 'Kernel does not support EFI handover protocol.'")
    c.expect(launcher_status(r.log) == EFI_UNSUPPORTED,
             f"stub returned {launcher_status(r.log)}, expected EFI_UNSUPPORTED")
    c.expect(r.report is None, "a kernel booted")
    check_clean_return(c, r)
    return r


def splash_colour(x, y):
    """The splash picture's pixel (x, y), y from the top: every pixel differs from its neighbours and from
    black, so a picture drawn shifted, flipped or with its channels swapped cannot match."""
    return (40 + 3 * x, 250 - 4 * y, 60 + (7 * x + 11 * y) % 160)


def sc_splash(ctx, c):
    """A ".splash" BMP on OVMF's graphics console: with the probe as the kernel holding the machine (the
    probe draws nothing), the screen shows the picture centred, pixel for pixel. A 24-bit picture's
    colours reach the screen unchanged."""
    w, h = 64, 48
    cmdline = "kv.probe-hold kv.splash=1"
    bmp = bench.bmp24(w, h, splash_colour)
    img = image(ctx, c.workdir, [[sect_file(".linux", ctx.probe), sect_text(".cmdline", cmdline),
                                  sect_text(".splash", bmp)]])
    shot = os.path.join(c.workdir, "screen.ppm")
    r = bench.boot(c.workdir, {"EFI/BOOT/BOOTX64.EFI": img}, timeout=min(ctx.timeout, 90),
                   stop_on=["kv-probe: end"], screendump=("kv-probe: hold", shot))
    p = probe_report(r.log)
    if not c.expect(p["seen"], "the probe did not run"):
        return r
    c.expect(p["options"] == bench.load_options_bytes(cmdline), f"probe load options {p['options']!r}")
    if not c.expect(r.screendump is not None, f"no screendump: {r.screendump_error}"):
        return r
    sw, sh, px = bench.read_ppm(shot)
    if not c.expect(sw > w + 2 and sh > h + 2, f"screen {sw}x{sh} too small for the picture"):
        return r
    x0, y0 = (sw - w) // 2, (sh - h) // 2

    def at(x, y):
        i = (y * sw + x) * 3
        return tuple(px[i:i + 3])

    def close(a, b):
        return all(abs(u - v) <= 2 for u, v in zip(a, b))

    wrong = [(x, y, at(x0 + x, y0 + y), splash_colour(x, y)) for y in range(h) for x in range(w)
             if not close(at(x0 + x, y0 + y), splash_colour(x, y))]
    c.expect(not wrong, f"{len(wrong)} of {w * h} picture pixels differ at ({x0}, {y0}) on {sw}x{sh}; "
             f"first (x, y, screen, picture): {wrong[:4]}")
    # Just outside the picture: the background the stub filled the screen with (black). Without the fill
    # the firmware's boot logo would show around a picture this small.
    ring = [(x, y) for x in range(x0 - 1, x0 + w + 1) for y in (y0 - 1, y0 + h)]
    ring += [(x, y) for y in range(y0, y0 + h) for x in (x0 - 1, x0 + w)]
    lit = [(x, y, at(x, y)) for x, y in ring if at(x, y) != (0, 0, 0)]
    c.expect(not lit, f"{len(lit)} pixels around the picture are not the black background: {lit[:4]}")
    c.note(f"screen {sw}x{sh}, picture {w}x{h} at ({x0}, {y0}): {w * h - len(wrong)} pixels match")
    return r


SCENARIOS = {
    "image-tool": sc_image_tool,
    "bench-kernel": sc_bench_kernel,
    "embedded": sc_embedded,
    "ucode": sc_ucode,
    "profile-default": sc_profile_default,
    "profile-options-selector": sc_profile_options_selector,
    "profile-options-words": sc_profile_options_words,
    "profile-shell": sc_profile_shell,
    "profile-shell-selector": sc_profile_shell_selector,
    "profile-missing": sc_profile_missing,
    "options-override": sc_options_override,
    "options-control-char": sc_options_control_char,
    "no-linux": sc_no_linux,
    "probe": sc_probe,
    "probe-shell": sc_probe_shell,
    "addons-sidecars": sc_addons_sidecars,
    "probe-devicetree": sc_probe_devicetree,
    "probe-random-seed": sc_probe_random_seed,
    "gpt-esp": sc_gpt_esp,
    "tpm": sc_tpm,
    "variables": sc_variables,
    "smbios-extra": sc_smbios_extra,
    "handover": sc_handover,
    "handover-joined": lambda ctx, c: sc_handover(ctx, c, ucode=True),
    "handover-noflag": sc_handover_noflag,
    "sb-direct": sc_sb_direct,
    "sb-options-ignored": sc_sb_options_ignored,
    "sb-unsigned": sc_sb_unsigned,
    "sb-shim": sc_sb_shim,
    "sb-shim-probe": sc_sb_shim_probe,
    "sb-shim-probe-nosbat": sc_sb_shim_probe_nosbat,
    "shim-probe-nosb": sc_shim_probe_nosb,
    "splash": sc_splash,
}

