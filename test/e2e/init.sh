#!/bin/busybox sh
# /init of the bench's initrd: reports what the kernel received on the serial console, then powers off.
# Every report line starts with a tag the harness parses; the markers delimit the report.
/bin/busybox --install -s /bin
export PATH=/bin

mkdir -p /proc /sys
mount -t proc proc /proc
mount -t sysfs sysfs /sys
# efivarfs is a module in the distribution kernel; the initrd carries it when the bench found one.
[ -f /lib/efivarfs.ko ] && insmod /lib/efivarfs.ko 2>/dev/null
[ -d /sys/firmware/efi/efivars ] && mount -t efivarfs efivarfs /sys/firmware/efi/efivars

# The kernel log goes to the console as well; keep it from interleaving with the report.
echo 1 > /proc/sys/kernel/printk

echo "@@KV-REPORT-BEGIN@@"
echo "cmdline: $(cat /proc/cmdline)"
# -xdev keeps to the initramfs: /proc and /sys are mounts of their own.
find / -xdev -type f | sort | while read -r f; do
        echo "file: $f $(stat -c %s "$f") $(sha256sum "$f" | cut -d' ' -f1)"
done
dmesg | grep -iE 'initrd|initramfs|efi|microcode|tpm|random|secure' | while read -r l; do echo "klog: $l"; done
# Variables of the boot-loader interface, and the firmware's Secure Boot state.
for v in /sys/firmware/efi/efivars/*-4a67b082-0a4c-41cf-b6c7-440b29bb8c4f \
         /sys/firmware/efi/efivars/SecureBoot-8be4df61-93ca-11d2-aa0d-00e098032b8c; do
        [ -f "$v" ] || continue
        # The first 4 bytes are the attributes.
        echo "efivar: $(basename "$v") $(tail -c +5 "$v" | xxd -p | tr -d '\n')"
done
# Every variable's name, to tell which components ran (shim publishes its own).
for v in /sys/firmware/efi/efivars/*; do
        [ -f "$v" ] && echo "efivar-name: $(basename "$v")"
done
for p in /sys/class/tpm/tpm0/pcr-sha256/*; do
        [ -f "$p" ] && echo "pcr-sha256: $(basename "$p") $(cat "$p")"
done
[ -e /sys/firmware/efi ] && echo "efi: yes"
echo "@@KV-REPORT-END@@"
poweroff -f
