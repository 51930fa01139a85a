"""Port listing: from a fixture sysfs tree, and on this machine without failing."""
import json
import os

import pytest

wv = pytest.importorskip("wv_zelto_sdk")


def usb_port(root, tty, dev, vid, pid, serial=None):
    d = root / "devices" / "pci0000:00" / "usb1" / dev
    intf = d / f"{dev}:1.0" / tty
    intf.mkdir(parents=True)
    (d / "idVendor").write_text(vid + "\n")
    (d / "idProduct").write_text(pid + "\n")
    if serial:
        (d / "serial").write_text(serial + "\n")
    link = root / "class" / "tty" / tty
    link.mkdir(parents=True)
    (link / "device").symlink_to(intf)


@pytest.fixture
def sysfs(tmp_path, monkeypatch):
    usb_port(tmp_path, "ttyUSB0", "1-1", "0403", "6001", "A1")
    usb_port(tmp_path, "ttyUSB1", "1-2", "067b", "2303")
    usb_port(tmp_path, "ttyACM0", "1-3", "2e8a", "000a")
    # A node named like macOS's call-out device: listed by vid/pid, never by the hand filter.
    usb_port(tmp_path, "cu.usbserial-A1", "1-4", "0403", "6001")
    (tmp_path / "class" / "tty" / "tty1").mkdir(parents=True)
    monkeypatch.setenv("WV_ZELTO_SYSFS_ROOT", str(tmp_path))
    return tmp_path


def test_list_available_ports_keeps_known_adapters_on_tty_paths(sysfs):
    out = wv.zelto.list_available_ports()
    assert isinstance(out, bytes)
    assert out == b'[{"port_name":"/dev/ttyUSB0"},{"port_name":"/dev/ttyUSB1"}]'


def test_available_usb_ports_filters_by_ids_only(sysfs):
    out = wv.available_usb_ports(0x0403, pid=0x6001)
    assert json.loads(out) == [{"port_name": "/dev/cu.usbserial-A1"}, {"port_name": "/dev/ttyUSB0"}]
    assert wv.available_usb_ports(1, 2) == b"[]"
    with pytest.raises(OverflowError):
        wv.available_usb_ports(0x10000, 1)


def test_enumeration_failure_gives_empty_lists(tmp_path, monkeypatch):
    monkeypatch.setenv("WV_ZELTO_SYSFS_ROOT", str(tmp_path / "missing"))
    assert wv.zelto.list_available_ports() == b"[]"
    assert wv.available_usb_ports(0x0403, 0x6001) == b"[]"


def test_real_machine_listing_does_not_fail(monkeypatch):
    monkeypatch.delenv("WV_ZELTO_SYSFS_ROOT", raising=False)
    for out in (wv.zelto.list_available_ports(), wv.available_usb_ports(0x0403, 0x6001)):
        ports = json.loads(out)
        assert all(set(p) == {"port_name"} for p in ports)
