#!/usr/bin/env python3
"""A keyboard-only pass through the product, read through the accessibility bridge.

Starts its own X server (Xvfb), accessibility bus (at-spi-bus-launcher) and kivo-gateway,
runs the product with Qt's AT-SPI bridge switched on, and drives it with real key events
(XTest, through the AT-SPI registry) while an AT-SPI client reads the name of the focused object
after every key, as a screen reader would announce it: the introduction, sign-in, connect,
disconnect, the menu, the access page and sign-out.

Runs inside a private D-Bus session with its own keyring (scripts/with-keyring.sh), so the
accessibility bus it starts is seen by nobody else. Exit code 77 means a tool is missing.
"""

import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import traceback
import urllib.request

SKIP = 77


def log(text):
    print(text, flush=True)


try:
    import gi

    gi.require_version("Atspi", "2.0")
    from gi.repository import Atspi, GLib  # noqa: E402
except (ImportError, ValueError) as error:  # pragma: no cover - environment check
    log(f"SKIP: no AT-SPI client library ({error})")
    sys.exit(SKIP)

LAUNCHER_PATHS = ["/usr/libexec/at-spi-bus-launcher", "/usr/lib/at-spi2-core/at-spi-bus-launcher"]

# X keysyms of the keys the pass presses.
KEYS = {
    "Tab": 0xFF09,
    "Return": 0xFF0D,
    "Escape": 0xFF1B,
    "Up": 0xFF52,
    "Down": 0xFF54,
    "F10": 0xFFC7,
    "Menu": 0xFF67,
}


class Failure(Exception):
    pass


class Processes:
    """Everything the pass starts, stopped in reverse order at the end."""

    def __init__(self):
        self.started = []

    def start(self, name, argv, **kwargs):
        process = subprocess.Popen(argv, **kwargs)
        self.started.append((name, process))
        return process

    def stop_all(self):
        for name, process in reversed(self.started):
            if process.poll() is None:
                process.send_signal(signal.SIGTERM)
                try:
                    process.wait(timeout=15)
                except subprocess.TimeoutExpired:
                    log(f"{name} did not stop on SIGTERM; killing it")
                    process.kill()
                    process.wait()


def wait_for(condition, limit, what):
    """Runs the AT-SPI client's main loop until `condition` holds; never a fixed sleep."""
    deadline = time.monotonic() + limit
    context = GLib.MainContext.default()
    while time.monotonic() < deadline:
        while context.pending():
            context.iteration(False)
        if condition():
            return
        context.iteration(False)
        time.sleep(0.02)
    raise Failure(f"timed out waiting for {what}")


def start_x(processes):
    read_end, write_end = os.pipe()
    processes.start(
        "Xvfb",
        ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1024x800x24", "-nolisten", "tcp"],
        pass_fds=(write_end,),
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
    )
    os.close(write_end)
    number = b""
    with os.fdopen(read_end, "rb") as pipe:
        while not number.endswith(b"\n"):
            chunk = pipe.read(1)
            if not chunk:
                raise Failure("Xvfb did not report its display")
            number += chunk
    return ":" + number.decode().strip()


def start_accessibility_bus(processes, environment):
    launcher = next((p for p in LAUNCHER_PATHS if os.access(p, os.X_OK)), None)
    if launcher is None:
        log("SKIP: at-spi-bus-launcher not found (package at-spi2-core)")
        sys.exit(SKIP)
    # Services the session bus starts on demand (the AT-SPI registry, which makes the key events)
    # need the display too.
    subprocess.run(
        ["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
         "/org/freedesktop/DBus", "org.freedesktop.DBus.UpdateActivationEnvironment",
         f"dict:string:string:DISPLAY,{environment['DISPLAY']}"],
        env=environment, check=True, capture_output=True)
    processes.start(
        "at-spi-bus-launcher",
        [launcher, "--launch-immediately"],
        env=environment,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
    )

    def bus_owned():
        # NameHasOwner, unlike a call to the bus itself, starts nothing.
        answer = subprocess.run(
            ["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
             "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:org.a11y.Bus"],
            env=environment, capture_output=True, text=True)
        return answer.returncode == 0 and "boolean true" in answer.stdout

    deadline = time.monotonic() + 30
    while not bus_owned():
        if time.monotonic() > deadline:
            raise Failure("the accessibility bus did not come up")
        time.sleep(0.05)


def start_gateway(processes, gateway, folder):
    ready = os.path.join(folder, "ready.json")
    processes.start(
        "kivo-gateway",
        [gateway, "--port", "0", "--admin-port", "0", "--state-dir", os.path.join(folder, "state"),
         "--ready-file", ready, "--lease-activation-delay-ms", "100",
         "--lease-revoke-delay-ms", "100"],
        stdout=open(os.path.join(folder, "gateway.log"), "wb"),
        stderr=subprocess.STDOUT,
    )
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        try:
            with open(ready, encoding="utf-8") as handle:
                return json.load(handle)
        except (OSError, ValueError):
            time.sleep(0.05)
    raise Failure("kivo-gateway wrote no ready file")


def admin_get(ready, path):
    with urllib.request.urlopen(f"http://127.0.0.1:{ready['admin_port']}{path}", timeout=15) as r:
        return json.loads(r.read().decode("utf-8"))


def admin_post(ready, path, body):
    request = urllib.request.Request(
        f"http://127.0.0.1:{ready['admin_port']}{path}", data=json.dumps(body).encode("utf-8"),
        headers={"Content-Type": "application/json"}, method="POST")
    with urllib.request.urlopen(request, timeout=15) as r:
        return json.loads(r.read().decode("utf-8"))


class ScreenReader:
    """Follows the focus as a screen reader does: by the bridge's focus events."""

    def __init__(self, pid):
        self.pid = pid
        self.focused = None
        self.heard = []
        self.listener = Atspi.EventListener.new(self._on_event)
        self.listener.register("object:state-changed:focused")

    def _on_event(self, event):
        if event.detail1 != 1:
            return
        try:
            source = event.source
            if source.get_process_id() != self.pid:
                return
            name = source.get_name()
            role = source.get_role_name()
        except GLib.Error:
            return
        self.focused = source
        self.heard.append((name, role))

    def name(self):
        try:
            return self.focused.get_name() if self.focused is not None else None
        except GLib.Error:
            return None

    def role(self):
        try:
            return self.focused.get_role_name() if self.focused is not None else None
        except GLib.Error:
            return None

    def enabled(self):
        try:
            states = self.focused.get_state_set()
            return states.contains(Atspi.StateType.ENABLED) and states.contains(
                Atspi.StateType.FOCUSED)
        except (GLib.Error, AttributeError):
            return False


SHIFT_MASK = 1


def press(key, shift=False):
    # Keys by their keysym, so the X server's keymap finds the key; Shift is held as a locked
    # modifier, which needs no key code either.
    if shift:
        Atspi.generate_keyboard_event(SHIFT_MASK, None, Atspi.KeySynthType.LOCKMODIFIERS)
    Atspi.generate_keyboard_event(KEYS[key], None, Atspi.KeySynthType.SYM)
    if shift:
        Atspi.generate_keyboard_event(SHIFT_MASK, None, Atspi.KeySynthType.UNLOCKMODIFIERS)


def type_text(text):
    Atspi.generate_keyboard_event(0, text, Atspi.KeySynthType.STRING)


def find_application(pid):
    desktop = Atspi.get_desktop(0)
    for index in range(desktop.get_child_count()):
        child = desktop.get_child_at_index(index)
        try:
            if child is not None and child.get_process_id() == pid:
                return child
        except GLib.Error:
            continue
    return None


def shown_names(application):
    """The names of the objects on show in the application's window, as a reader's review would
    find them."""
    names = set()
    pending = [application]
    while pending:
        node = pending.pop()
        try:
            states = node.get_state_set()
            if node is not application and not states.contains(Atspi.StateType.SHOWING):
                continue
            names.add(node.get_name())
            pending.extend(node.get_child_at_index(i) for i in range(node.get_child_count()))
        except GLib.Error:
            continue
    return names


def run_pass(reader, application, transcript):
    def step(action, expected, limit=30, shows=None):
        if action is not None:
            action()
        wait_for(lambda: reader.name() == expected and reader.enabled(), limit,
                 f"the focus on '{expected}' (now '{reader.name()}')")
        if shows is not None:
            wait_for(lambda: shows in shown_names(application), limit, f"'{shows}' on show")
        transcript.append((expected, reader.role()))
        log(f"  focus: {expected} [{reader.role()}]" + (f", shows: {shows}" if shows else ""))

    # The introduction (a fresh keyring holds nothing of ours): its main action first; Enter
    # turns the page, Escape turns it back.
    step(None, "다음", limit=60, shows="소개 1단계, 총 3단계")
    step(lambda: press("Return"), "다음", shows="소개 2단계, 총 3단계")
    step(lambda: press("Escape"), "다음", shows="소개 1단계, 총 3단계")
    step(lambda: press("Tab"), "이미 계정이 있어요 · 로그인")
    step(lambda: press("Return"), "아이디 또는 이메일")
    # Sign-in with Enter: the e-mail field moves on, the password field submits.
    type_text("demo@kivo.test")
    step(lambda: press("Return"), "비밀번호")
    type_text("kivo-demo-pass")
    step(lambda: press("Return"), "연결", limit=60)
    step(lambda: press("Tab", shift=True), "IKEv2")
    step(lambda: press("Tab"), "연결")
    # Connect and disconnect: the focus comes back to the power button each time.
    step(lambda: press("Return"), "연결 해제", limit=90, shows="연결됨")
    step(lambda: press("Return"), "연결", limit=90, shows="연결되지 않음")
    # The menu by F10: its entries, the trap, Escape back to the menu button.
    step(lambda: press("F10"), "VPN 패스")
    step(lambda: press("Down"), "이용권")
    step(lambda: press("Down"), "사용량")
    step(lambda: press("Up"), "이용권")
    step(lambda: press("Escape"), "메뉴")
    # The access page from the menu, and back with Escape.
    step(lambda: press("Return"), "VPN 패스")
    step(lambda: press("Down"), "이용권")
    step(lambda: press("Return"), "뒤로", shows="이용권 사용 가능")
    step(lambda: press("Escape"), "메뉴")
    # Sign out from the menu opened with the Menu key: up from the first entry wraps to the last.
    step(lambda: press("Menu"), "VPN 패스")
    step(lambda: press("Up"), "계정 탈퇴")
    step(lambda: press("Up"), "로그아웃")
    step(lambda: press("Return"), "아이디 또는 이메일", limit=60)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--app", required=True)
    parser.add_argument("--gateway", required=True)
    parser.add_argument("--tunnel", required=True)
    parser.add_argument("--out", help="folder for a picture of the screen when the pass fails")
    args = parser.parse_args()
    for tool in ["Xvfb", "dbus-send"]:
        if shutil.which(tool) is None:
            log(f"SKIP: {tool} not found")
            return SKIP
    if not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
        log("FAIL: run inside a D-Bus session (scripts/with-keyring.sh)")
        return 1

    processes = Processes()
    folder = tempfile.mkdtemp(prefix="kivo-keyboard-")
    transcript = []
    code = 1
    try:
        display = start_x(processes)
        environment = dict(os.environ, DISPLAY=display)
        environment.pop("WAYLAND_DISPLAY", None)
        start_accessibility_bus(processes, environment)
        os.environ["DISPLAY"] = display
        ready = start_gateway(processes, args.gateway, folder)
        # The stand-in IKEv2 server accepts only what the service issued: give the demo account
        # a VPN password of the pass's own and tell the server.
        ikev2_password = "keyboard-pass-" + os.path.basename(folder)
        admin_post(ready, "/admin/accounts/vpn-password",
                   {"email": "demo@kivo.test", "vpn_password": ikev2_password})
        app_environment = dict(environment, QT_QPA_PLATFORM="xcb",
                               QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", QT_ACCESSIBILITY="1")
        app = processes.start(
            "kivo-keyboard-app",
            [args.app, "--base-url", f"https://127.0.0.1:{ready['port']}", "--ca-file",
             ready["ca_file"], "--state-dir", os.path.join(folder, "vpn"), "--tunnel",
             args.tunnel, "--ikev2-server", "ikev2.example.net", "--ikev2-user",
             "demo@kivo.test", "--ikev2-password", ikev2_password],
            env=app_environment,
            stdout=open(os.path.join(folder, "app.log"), "wb"),
            stderr=subprocess.STDOUT,
        )
        Atspi.init()
        reader = ScreenReader(app.pid)
        wait_for(lambda: app.poll() is not None or find_application(app.pid) is not None, 60,
                 "the product on the accessibility bus")
        if app.poll() is not None:
            raise Failure(f"the product ended early with {app.returncode}")
        log("keyboard pass:")
        run_pass(reader, find_application(app.pid), transcript)
        unnamed = [(name, role) for name, role in reader.heard if not name]
        if unnamed:
            raise Failure(f"the focus reached objects without a name: {unnamed}")
        if app.poll() is not None:
            raise Failure(f"the product ended with {app.returncode}")
        requests = [f"{r['method']} {r['path']}" for r in admin_get(ready, "/admin/requests")["requests"]]
        if "POST logout" not in requests:
            raise Failure(f"the gateway saw no sign-out: {requests[-5:]}")
        log(f"PASS: {len(transcript)} steps, {len(reader.heard)} focus events, all named")
        code = 0
    except Exception as failure:  # every failure is reported with what the processes said
        log(f"FAIL: {failure}")
        if not isinstance(failure, Failure):
            log(traceback.format_exc())
        for name in ["app.log", "gateway.log"]:
            try:
                with open(os.path.join(folder, name), encoding="utf-8", errors="replace") as f:
                    log(f"--- last lines of {name}:\n" + "".join(f.readlines()[-20:]))
            except OSError:
                pass
        log(f"focus events heard: {reader.heard if 'reader' in locals() else []}")
        # ImageMagick's import takes the picture where it is installed; the log above says it all.
        if args.out and "display" in locals() and shutil.which("import"):
            os.makedirs(args.out, exist_ok=True)
            subprocess.run(["import", "-display", display, "-window", "root",
                            os.path.join(args.out, "keyboard-atspi-failure.png")],
                           check=False, capture_output=True)
    finally:
        processes.stop_all()
        shutil.rmtree(folder, ignore_errors=True)
    return code


if __name__ == "__main__":
    sys.exit(main())
