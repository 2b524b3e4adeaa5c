#!/usr/bin/env python3
"""The front end in the real program, driven by WebKitWebDriver over W3C WebDriver.

Runs under `xvfb-run -a`: starts WebKitWebDriver, which starts `vedur --gtk` in its automation
mode (VEDUR_AUTOMATION=1) and hands the main window's view to the session. The page is then
used as a person would: thumbnails of the capture targets decode, a bad audio address shows the
program's rejection, a share to a socket of the test sends RTP and shows its statistics, log
lines arrive, a second launch's link appears, the running game shows with its icon and
executable names resolve, and the title bar's
maximise button toggles the window's state. A screenshot of the page is kept.

Usage: webdriver_test.py VEDUR_BINARY OUTPUT_DIR
"""
import base64
import ctypes
import ctypes.util
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

DRIVER = shutil.which('WebKitWebDriver') or '/usr/bin/WebKitWebDriver'
SCREENSHOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'scripts',
                          'x11-screenshot')


class WebDriverError(Exception):
    pass


class WebDriver:
    """A small W3C WebDriver client over HTTP on loopback."""

    def __init__(self, port):
        self.base = f'http://127.0.0.1:{port}'
        self.session = None

    def request(self, method, path, body=None, timeout=60):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={'Content-Type': 'application/json; charset=utf-8'})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return json.loads(r.read() or b'{}').get('value')
        except urllib.error.HTTPError as e:
            raise WebDriverError(f'{method} {path}: {e.code} {e.read().decode(errors="replace")}')

    def s(self, method, path, body=None):
        return self.request(method, f'/session/{self.session}{path}', body)

    def start(self, binary, args):
        caps = {'capabilities': {'alwaysMatch': {
            'webkitgtk:browserOptions': {'binary': binary, 'args': args}}}}
        value = self.request('POST', '/session', caps, timeout=90)
        self.session = value['sessionId']
        return value

    def end(self):
        if self.session:
            try:
                self.request('DELETE', f'/session/{self.session}', timeout=30)
            except (WebDriverError, OSError):
                pass
            self.session = None

    def script(self, source, *args):
        return self.s('POST', '/execute/sync', {'script': source, 'args': list(args)})

    def async_script(self, source, *args):
        return self.s('POST', '/execute/async', {'script': source, 'args': list(args)})

    def invoke(self, cmd, args=None):
        """A native command called from inside the page: {'ok': answer} or {'err': rejection}."""
        return self.async_script(
            'const done = arguments[arguments.length - 1];'
            'window.__VEDUR_IPC__.invoke(arguments[0], arguments[1])'
            '.then((v) => done({ok: v}), (e) => done({err: e}));', cmd, args or {})

    def element(self, css):
        value = self.s('POST', '/element', {'using': 'css selector', 'value': css})
        return next(iter(value.values()))

    def click(self, css):
        self.s('POST', f'/element/{self.element(css)}/click', {})

    def type_into(self, css, text):
        el = self.element(css)
        self.s('POST', f'/element/{el}/clear', {})
        self.s('POST', f'/element/{el}/value', {'text': text})

    def text(self, css):
        return self.s('GET', f'/element/{self.element(css)}/text')

    def screenshot(self):
        return base64.b64decode(self.s('GET', '/screenshot'))


def wait_for(what, probe, bound=20.0):
    """Polls `probe` until it answers something truthy; fails the test after `bound` seconds."""
    end = time.monotonic() + bound
    last = None
    while time.monotonic() < end:
        try:
            last = probe()
        except (WebDriverError, OSError) as e:
            last = e
        else:
            if last:
                return last
        time.sleep(0.1)
    raise AssertionError(f'timed out waiting for {what}; last: {last!r}')


class WindowStateManager:
    """A minimal peer for the window manager's part of maximising: Xvfb runs none, so nothing
    would answer a window's _NET_WM_STATE request. This one listens on the root window, applies
    add/remove/toggle of the two maximised states to the window's _NET_WM_STATE property and
    sizes the window to the screen (or back), as a window manager does."""

    def __init__(self):
        self.x = ctypes.CDLL(ctypes.util.find_library('X11'))
        x = self.x
        x.XOpenDisplay.restype = ctypes.c_void_p
        x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x.XDefaultRootWindow.restype = ctypes.c_ulong
        x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x.XInternAtom.restype = ctypes.c_ulong
        x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        x.XSelectInput.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_long]
        x.XPending.argtypes = [ctypes.c_void_p]
        x.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
        x.XFlush.argtypes = [ctypes.c_void_p]
        x.XChangeProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong,
                                      ctypes.c_int, ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
        x.XMoveResizeWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                                        ctypes.c_uint, ctypes.c_uint]
        x.XDisplayWidth.argtypes = [ctypes.c_void_p, ctypes.c_int]
        x.XDisplayHeight.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.dpy = x.XOpenDisplay(None)
        if not self.dpy:
            raise AssertionError('no X display')
        self.root = x.XDefaultRootWindow(self.dpy)
        atom = lambda n: x.XInternAtom(self.dpy, n.encode(), 0)
        self.NET_WM_STATE = atom('_NET_WM_STATE')
        self.MAX = {atom('_NET_WM_STATE_MAXIMIZED_VERT'), atom('_NET_WM_STATE_MAXIMIZED_HORZ')}
        self.ATOM = 4  # XA_ATOM
        self.states = {}  # window -> set of atoms
        self.saved = {}
        self.stop = False
        x.XSelectInput(self.dpy, self.root, 1 << 19)  # SubstructureNotifyMask
        x.XFlush(self.dpy)
        self.thread = threading.Thread(target=self.loop, daemon=True)
        self.thread.start()

    def loop(self):
        event = (ctypes.c_long * 24)()
        while not self.stop:
            if self.x.XPending(self.dpy) == 0:
                time.sleep(0.02)
                continue
            self.x.XNextEvent(self.dpy, event)
            raw = bytes(event)
            kind = int.from_bytes(raw[0:4], 'little')
            if kind != 33:  # ClientMessage
                continue
            window = int.from_bytes(raw[32:40], 'little')
            message = int.from_bytes(raw[40:48], 'little')
            if message != self.NET_WM_STATE:
                continue
            data = [int.from_bytes(raw[56 + 8 * i:64 + 8 * i], 'little') for i in range(5)]
            action, targets = data[0], {data[1], data[2]} & self.MAX
            if not targets:
                continue
            state = self.states.setdefault(window, set())
            was = bool(state & self.MAX)
            if action == 1 or (action == 2 and not was):
                state |= self.MAX
            else:
                state -= self.MAX
            now = bool(state & self.MAX)
            atoms = (ctypes.c_ulong * max(1, len(state)))(*sorted(state))
            self.x.XChangeProperty(self.dpy, window, self.NET_WM_STATE, self.ATOM, 32, 0, atoms, len(state))
            if now and not was:
                self.x.XMoveResizeWindow(self.dpy, window, 0, 0, self.x.XDisplayWidth(self.dpy, 0),
                                         self.x.XDisplayHeight(self.dpy, 0))
            elif was and not now:
                self.x.XMoveResizeWindow(self.dpy, window, 100, 100, 1200, 800)
            self.x.XFlush(self.dpy)


def free_port():
    with socket.socket() as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


def main():
    vedur, out_dir = sys.argv[1], sys.argv[2]
    home = tempfile.mkdtemp(prefix='vedur-webdriver-')
    env = {
        'PATH': '/usr/bin:/bin',
        'DISPLAY': os.environ['DISPLAY'],
        'XAUTHORITY': os.environ.get('XAUTHORITY', ''),
        'HOME': f'{home}/home',
        'XDG_CONFIG_HOME': f'{home}/config',
        'XDG_DATA_HOME': f'{home}/data',
        'XDG_RUNTIME_DIR': f'{home}/run',
        'LOCALAPPDATA': f'{home}/local',
        'VEDUR_AUTOMATION': '1',
    }
    for d in ('home', 'config', 'data', 'run', 'local'):
        os.makedirs(f'{home}/{d}', mode=0o700)
    WindowStateManager()
    port = free_port()
    driver_log = open(os.path.join(out_dir, 'frontend-webdriver.log'), 'wb')
    driver = subprocess.Popen([DRIVER, f'--port={port}'], env=env, stdout=driver_log,
                              stderr=subprocess.STDOUT)
    wd = WebDriver(port)
    failures = []

    def check(name, fn):
        try:
            fn()
            print(f'ok   {name}')
        except Exception as e:  # noqa: BLE001 - every check reports and the rest still run
            failures.append(name)
            print(f'FAIL {name}: {e}')

    try:
        wait_for('the driver', lambda: wd.request('GET', '/status', timeout=2).get('ready'))
        wd.start(vedur, ['--gtk'])
        wait_for('the page', lambda: wd.script(
            "return document.documentElement.dataset.loaded === 'true' && !!window.__VEDUR_IPC__"))

        def thumbnails():
            decoded = wait_for('decoded thumbnails', lambda: wd.script(
                "const imgs = [...document.querySelectorAll('#targets-list img')];"
                "return imgs.length > 0 && imgs.every((i) => i.complete && i.naturalWidth > 0)"
                " ? imgs.map((i) => [i.naturalWidth, i.naturalHeight]) : null;"))
            targets = wd.invoke('list_capture_targets')['ok']
            assert len(decoded) == len(targets), (decoded, targets)
            assert all(w > 0 and h > 0 for w, h in decoded), decoded
        check('thumbnails decode', thumbnails)

        def share_with_stats():
            # A share to a UDP socket of this test: its RTP datagrams arrive and the panel shows
            # the share's statistics until it is stopped.
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as rx:
                rx.bind(('127.0.0.1', 0))
                rx.settimeout(20)
                wd.type_into('#share-port', str(rx.getsockname()[1]))
                wd.click('#share-start')
                datagram = rx.recv(65536)
                assert len(datagram) > 12 and datagram[0] >> 6 == 2, datagram[:12]  # RTP version 2
                stats = wait_for('the share statistics', lambda: wd.text('#share-stats'))
                assert json.loads(stats), stats
                assert wd.text('#share-state').startswith('Sharing to 127.0.0.1:'), wd.text('#share-state')
                wd.click('#share-stop')
                wait_for('the stopped share', lambda: wd.text('#share-state') == 'Not sharing.')
                assert wd.text('#share-error') == ''
        check('a share sends and shows its statistics', share_with_stats)

        def bad_audio_address():
            wd.type_into('#audio-ip', 'not-an-address')
            wd.click('#audio-start')
            shown = wait_for('the audio error', lambda: wd.text('#audio-error'))
            assert shown.startswith('Bad dest addr: '), shown
            # The program's own text for the failed stream, read straight from the page.
            assert wd.invoke('get_native_audio_error').get('ok') == shown, shown
            wait_for('the stopped state', lambda: wd.text('#audio-state') == 'Not sending.')
        check('a bad audio address shows its rejection', bad_audio_address)

        def log_lines():
            wait_for('the page\'s own log line', lambda: 'front end loaded' in wd.text('#log-list'))
            wd.invoke('frontend_log', {'level': 'warn', 'message': 'webdriver marker line'})
            wait_for('a later log line', lambda: wd.script(
                "return [...document.querySelectorAll('#log-list li')]"
                ".some((li) => li.textContent.includes('webdriver marker line') && li.className === 'level-4');"))
        check('log lines appear', log_lines)

        def second_launch():
            url = 'vedur://join/second-launch?x=1'
            second = subprocess.run([vedur, '--gtk', url], env=env, timeout=60,
                                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            assert second.returncode == 0, second.stdout.decode(errors='replace')[-2000:]
            wait_for('the forwarded link', lambda: url in wd.text('#launch-list').split('\n'))
        check('a second launch\'s link appears', second_launch)

        def game_panel():
            # The built-in desktop runs a game the built-in database knows by title only, so the
            # panel shows its name and its window's own icon; names resolve in the list below.
            wait_for('the detected game', lambda: wd.text('#games-name') == 'League of Legends')
            size = wait_for('the game icon', lambda: wd.script(
                "const i = document.getElementById('games-icon');"
                "return !i.hidden && i.complete && i.naturalWidth > 0 ? [i.naturalWidth, i.naturalHeight] : null;"))
            assert size == [32, 32], size
            game = wd.invoke('detect_running_games')['ok']
            assert game['iconUrl'] == wd.script("return document.getElementById('games-icon').src"), game
            wd.type_into('#games-keys', 'CS2.exe, nope.exe')
            wd.click('#games-resolve')
            shown = wait_for('the resolved names', lambda: wd.script(
                "const li = [...document.querySelectorAll('#games-resolved li')];"
                "return li.length === 2 ? li.map((l) => l.textContent) : null;"))
            assert shown == ['CS2.exe: Counter-Strike 2', 'nope.exe: unknown'], shown
        check('the game panel shows the running game and resolves names', game_panel)

        def desktop_entries():
            # The start registered the vedur:// handler; the autostart switch writes and removes
            # the login entry, and shows what the program answers.
            handler = f'{home}/data/applications/com.vedur.desktop.url-handler.desktop'
            assert os.path.isfile(handler), handler
            with open(handler, encoding='utf-8') as f:
                assert 'MimeType=x-scheme-handler/vedur;' in f.read()
            entry = f'{home}/config/autostart/com.vedur.desktop.desktop'
            checked = lambda: wd.script("const t = document.getElementById('autostart-toggle');"
                                        "return t.disabled ? null : t.checked;")
            assert wait_for('the autostart switch', lambda: checked() is not None) is not None
            assert checked() is False and not os.path.exists(entry)
            wd.click('#autostart-toggle')
            wait_for('autostart on', lambda: checked() is True and os.path.isfile(entry))
            assert wd.invoke('plugin:autostart|is_enabled').get('ok') is True
            with open(entry, encoding='utf-8') as f:
                text = f.read()
            assert '\nName=Vedur\n' in text and f'\nExec="{os.path.realpath(vedur)}"\n' in text, text
            wd.click('#autostart-toggle')
            wait_for('autostart off', lambda: checked() is False and not os.path.exists(entry))
            assert wd.text('#autostart-error') == ''
        check('the URL handler is registered and the autostart switch toggles its entry', desktop_entries)

        def title_bar():
            is_max = lambda: wd.invoke('plugin:window|is_maximized').get('ok')
            assert is_max() is False
            wd.click('#win-maximize')
            wait_for('the maximised window', is_max)
            wait_for('the title bar showing it', lambda: wd.script(
                "return document.getElementById('root').dataset.maximized === 'true'"))
            assert wd.invoke('plugin:window|inner_size')['ok']['width'] > 1200
            wd.click('#win-maximize')
            wait_for('the restored window', lambda: is_max() is False)
            wait_for('the title bar showing it', lambda: wd.script(
                "return document.getElementById('root').dataset.maximized === 'false'"))
        check('the title bar maximises and restores', title_bar)

        def refused_call_shown():
            # A key outside the page's permissions: refused unrun, and the page shows it.
            wd.type_into('#console-cmd', 'plugin:window|set_title')
            wd.type_into('#console-args', '{"title": "x"}')
            wd.click('#console-run')
            text = 'Command plugin:window|set_title not allowed by ACL'
            wait_for('the refusal', lambda: wd.text('#console-answer') == text)
            assert 'rejected' in wd.script("return document.getElementById('console-answer').className")
            assert wd.invoke('plugin:dialog|message', {'message': 'x'}) == {
                'err': 'Command plugin:dialog|message not allowed by ACL'}
            # What the page's own panels call still runs.
            assert wd.invoke('plugin:app|version') == {'ok': '8.18.3'}
        check('a refused call shows its refusal in the page', refused_call_shown)

        def update_check():
            # No update host is reachable here: the check fails and the panel shows the
            # program's own text, word for word.
            wd.click('#update-check')
            shown = wait_for('the update rejection', lambda: wd.text('#update-error'), bound=60.0)
            assert shown.startswith('update check failed: '), shown
            assert wd.text('#update-state') == '', wd.text('#update-state')
        check('an update check shows its rejection', update_check)

        def badge_and_keep_awake():
            # The badge line shows the native side's answer word for word: a shown badge, or
            # the shell's refusal (no tray host on this private X server, for one).
            direct = wd.invoke('set_unread_badge', {'count': 0})
            wd.script("document.getElementById('badge-count').value = '12';")
            wd.click('#badge-set')
            if 'ok' in direct:
                assert wait_for('the badge state', lambda: wd.text('#badge-state')) == 'Badge shows 12.'
                assert wd.text('#badge-error') == ''
            else:
                assert wait_for('the badge error', lambda: wd.text('#badge-error')) == direct['err'], direct
            # Keep-awake levels go through and are shown; the program keeps one power request.
            for level in ('system', 'display', 'none'):
                wd.script("const s = document.getElementById('keep-awake-level');"
                          "s.value = arguments[0]; s.dispatchEvent(new Event('change'));", level)
                wait_for(f'keep-awake {level}',
                         lambda: wd.text('#keep-awake-state') == f'Keep-awake: {level}.')
                assert wd.text('#keep-awake-error') == ''
            assert wd.invoke('set_keep_awake', {'level': 'Display'}) == {
                'err': "unknown keep-awake level 'Display'"}
        check('the badge and keep-awake panel shows the native answers', badge_and_keep_awake)

        def screenshot():
            png = wd.screenshot()
            assert png.startswith(b'\x89PNG\r\n\x1a\n'), png[:8]
            with open(os.path.join(out_dir, 'frontend-screenshot.png'), 'wb') as f:
                f.write(png)
            # And the whole X screen, the undecorated window with the page's own title bar.
            screen = os.path.join(out_dir, 'frontend-screen.png')
            subprocess.run([sys.executable, SCREENSHOT, screen], check=True, timeout=60)
            with open(screen, 'rb') as f:
                assert f.read(8) == b'\x89PNG\r\n\x1a\n'
        check('screenshot kept', screenshot)
    except Exception as e:  # noqa: BLE001
        failures.append('session')
        print(f'FAIL session: {e}')
    finally:
        wd.end()
        driver.terminate()
        try:
            driver.wait(timeout=20)
        except subprocess.TimeoutExpired:
            driver.kill()
        shutil.rmtree(home, ignore_errors=True)
    if failures:
        print(f'{len(failures)} failed: {", ".join(failures)}; driver log in {out_dir}/frontend-webdriver.log')
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main())
