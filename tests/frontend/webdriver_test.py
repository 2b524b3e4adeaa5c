#!/usr/bin/env python3
"""The front end in the real program, driven by WebKitWebDriver over W3C WebDriver.

Runs under `xvfb-run -a`: starts WebKitWebDriver, which starts `vedur --gtk` in its automation
mode (VEDUR_AUTOMATION=1) and hands the main window's view to the session. The page is then
used as a person would: thumbnails of the capture targets decode, a bad audio address shows the
program's rejection, a share to a socket of the test sends RTP and shows its statistics, log
lines arrive, a second launch's link appears, the running game shows with its icon and
executable names resolve, staged clips list, play, trim, mix, delete and move with their folder,
and the title bar's
maximise button toggles the window's state. A screenshot of the page is kept. A second session,
whose shares all hang in their set-up, shows the share panel while a start waits for a seat, and
a refused stop of it.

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
# How long a wait for something that must happen may last: a loaded machine is slower, never
# wrong, so the waits answer as soon as what they wait for holds and give up only after this.
PATIENCE = 120.0
SCREENSHOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'scripts',
                          'x11-screenshot')


class WebDriverError(Exception):
    pass


class WebDriver:
    """A small W3C WebDriver client over HTTP on loopback."""

    def __init__(self, port):
        self.base = f'http://127.0.0.1:{port}'
        self.session = None

    def request(self, method, path, body=None, timeout=PATIENCE):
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
        value = self.request('POST', '/session', caps)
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


def wait_for(what, probe, bound=PATIENCE):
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


class Control:
    """The program's control socket: one JSON object a line each way; answers carry the id."""

    def __init__(self, path):
        self.path = path
        self.sock = None
        self.buffer = b''
        self.next_id = 1

    def line(self):
        while b'\n' not in self.buffer:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise WebDriverError('the control socket closed')
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b'\n', 1)
        return json.loads(line)

    def op(self, name, **fields):
        if self.sock is None:
            self.sock = wait_for('the control socket', self.connect)
            self.line()  # the greeting
        msg_id = self.next_id
        self.next_id += 1
        self.sock.sendall(json.dumps({'op': name, 'id': msg_id, **fields}).encode() + b'\n')
        while True:
            answer = self.line()
            if answer.get('id') == msg_id:
                if answer.get('type') != 'resolve':
                    raise WebDriverError(f'{name}: {answer}')
                return answer.get('value')

    def connect(self):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            s.connect(self.path)
        except OSError:
            s.close()
            return None
        s.settimeout(PATIENCE)
        return s

def binds_panel(wd):
    """The binds panel: a recorded key press becomes the bind text, Set arms it, a key pressed
    on the X server (xdotool, while another window could be in front) comes back as its
    "voice-bind" edges, a bind that cannot work outside the program shows its refusal."""
    recorded = wd.script(
        "const el = document.getElementById('bind-deafen');"
        "el.dispatchEvent(new KeyboardEvent('keydown', {code: 'KeyK', ctrlKey: true, shiftKey: true,"
        " bubbles: true, cancelable: true}));"
        "const first = el.value;"
        "el.dispatchEvent(new KeyboardEvent('keydown', {code: 'ShiftLeft', shiftKey: true, bubbles: true,"
        " cancelable: true}));"
        "return [first, el.value];")
    assert recorded == ['Ctrl+Shift+KeyK', 'ShiftLeft'], recorded
    wd.script("document.getElementById('bind-mute').value = 'F8'")
    wd.click('#bind-mute-set')
    wait_for('the armed mute bind', lambda: wd.text('#bind-mute-state') == 'armed')
    # The X server may take keys before it delivers the armed listener's events: press again
    # until one is heard.
    edges = None
    give_up = time.monotonic() + PATIENCE
    while time.monotonic() < give_up:
        subprocess.run(['xdotool', 'key', 'F8'], check=True, timeout=PATIENCE)
        try:
            edges = wait_for('the mute edges', lambda: wd.script(
                "const t = [...document.querySelectorAll('#binds-events li')].map((li) => li.textContent);"
                "return t.length >= 2 ? t : null;"), bound=1.0)
            break
        except AssertionError:
            continue
    assert edges and edges[:2] == ['mute released', 'mute pressed'], edges
    wd.script("document.getElementById('bind-pushToTalk').value = 'Ctrl+Shift'")
    wd.click('#bind-pushToTalk-set')
    wait_for('the refusal', lambda: wd.text('#binds-error') == "Ctrl+Shift can't be bound outside Vedur")
    assert wd.text('#bind-pushToTalk-state') == 'not armed'
    wd.click('#bind-mute-clear')
    wait_for('the cleared bind', lambda: wd.text('#bind-mute-state') == 'cleared')


def free_port():
    with socket.socket() as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


def replay_panel_refusals(wd):
    """Out of range, the replay panel asks the program nothing and says which field and its range;
    a refusal of the program itself is shown as the program words it."""
    rows = (('#replay-window', '29', 'Seconds kept: a whole number from 30 to 90.'),
            ('#replay-window', '91', 'Seconds kept: a whole number from 30 to 90.'),
            ('#replay-window', '', 'Seconds kept: a whole number from 30 to 90.'),
            ('#replay-fps', '241', 'Frames per second: a whole number from 1 to 240.'),
            ('#replay-bitrate', '999', 'Bit rate (kbit/s): a whole number from 1000 to 100000.'),
            ('#replay-width', '0', 'Width: a whole number of at least 1.'))
    for css, text, said in rows:
        kept = wd.script('return document.querySelector(arguments[0]).value', css)
        if text:
            wd.type_into(css, text)
        else:
            wd.s('POST', f'/element/{wd.element(css)}/clear', {})
        wd.script("document.getElementById('replay-error').textContent = '';")
        wd.click('#replay-start')
        shown = wait_for(f'the panel to refuse {css} {text!r}', lambda: wd.text('#replay-error'))
        assert shown == said, (css, text, shown)
        assert wd.text('#replay-state') == 'Off.', wd.text('#replay-state')
        assert wd.invoke('save_instant_replay_clip') == {'err': 'instant replay is not running'}
        wd.type_into(css, kept)
    # A refusal of the program is shown as it is worded: the frame rate's field is sent as its
    # number, so a page that sends what the program does not take shows why.
    wd.script("document.getElementById('replay-fps').max = '1000';")
    wd.type_into('#replay-fps', '241')
    wd.script("document.getElementById('replay-error').textContent = '';")
    wd.click('#replay-start')
    shown = wait_for('the program\'s refusal', lambda: wd.text('#replay-error'))
    assert shown == 'fps 241 is above 240: a replay records at most 240 frames a second', shown
    assert wd.text('#replay-state') == 'Off.', wd.text('#replay-state')
    wd.script("document.getElementById('replay-fps').max = '240';")
    wd.type_into('#replay-fps', '30')


def replay_panel_check(wd):
    """The replay panel starts the ring, saves a clip with visible progress and shows its record,
    which names a file ffprobe reads with one video and three Opus streams; then stops."""
    wd.type_into('#replay-width', '640')
    wd.type_into('#replay-height', '360')
    wd.click('#replay-start')
    wait_for('replay on', lambda: wd.text('#replay-state') == 'On: recording the screen.')
    assert wd.text('#replay-error') == '', wd.text('#replay-error')
    buffering = ('nothing buffered yet', 'no keyframe in the buffer yet',
                 'the ring is restarting \u2014 try again in a second')

    def saved():
        wd.click('#replay-save')
        state = wait_for('the save to end', lambda: wd.script(
            "const p = document.getElementById('replay-progress');"
            "const s = document.getElementById('replay-save-state').textContent;"
            "return p.hidden && s !== 'Saving clip\u2026' ? s : null;"))
        if state == 'Clip saved.':
            return True
        assert wd.text('#replay-error') in buffering, wd.text('#replay-error')
        time.sleep(0.5)
        return None
    wait_for('a saved clip', saved)
    path = wd.script("return document.getElementById('replay-record').dataset.path")
    assert os.path.isfile(path) and os.path.basename(path).startswith('clip-'), path
    # The built-in desktop runs a game: the clip lands in its executable's folder.
    assert os.path.basename(os.path.dirname(path)) == 'league of legends.exe', path
    probe = subprocess.run(['ffprobe', '-v', 'error', '-show_entries', 'stream=codec_name', '-of', 'json', path],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=PATIENCE)
    assert probe.returncode == 0, probe.stdout
    names = [s['codec_name'] for s in json.loads(probe.stdout)['streams']]
    assert names == ['h264', 'opus', 'opus', 'opus'], names
    record = wd.text('#replay-record')
    assert 'Game, Friends, Mic' in record and path in record, record
    wd.click('#replay-stop')
    wait_for('replay off', lambda: wd.text('#replay-state') == 'Off.')
    assert wd.invoke('save_instant_replay_clip') == {'err': 'instant replay is not running'}


def private_home(extra_env=None):
    """A folder tree of the program's own for one session, and the environment that names it."""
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
        # Binds hear the X server's keys, so xdotool's presses reach them.
        'VEDUR_INPUT': 'x11',
        **(extra_env or {}),
    }
    for d in ('home', 'config', 'data', 'run', 'local'):
        os.makedirs(f'{home}/{d}', mode=0o700)
    return home, env


def start_driver(out_dir, env, log_name):
    """WebKitWebDriver on a free port of loopback, its log kept in `out_dir`; and its client."""
    port = free_port()
    log = open(os.path.join(out_dir, log_name), 'wb')
    driver = subprocess.Popen([DRIVER, f'--port={port}'], env=env, stdout=log, stderr=subprocess.STDOUT)
    return driver, WebDriver(port)


def end_driver(wd, driver):
    wd.end()
    driver.terminate()
    try:
        driver.wait(timeout=20)
    except subprocess.TimeoutExpired:
        driver.kill()
        driver.wait()


def open_page(wd, vedur, control_path):
    """Starts the program with its window through the driver and waits for its page."""
    wait_for('the driver', lambda: wd.request('GET', '/status', timeout=2).get('ready'))
    wd.start(vedur, ['--gtk', '--control-socket', control_path])
    wait_for('the page', lambda: wd.script(
        "return document.documentElement.dataset.loaded === 'true' && !!window.__VEDUR_IPC__"))


# Watches the page's interval timers from now on: window.__liveIntervals holds those running.
TIMER_SPY = (
    "window.__liveIntervals = new Set();"
    "const set = window.setInterval.bind(window), clear = window.clearInterval.bind(window);"
    "window.setInterval = (...a) => { const id = set(...a); window.__liveIntervals.add(id); return id; };"
    "window.clearInterval = (id) => { window.__liveIntervals.delete(id); clear(id); };")


# A second share panel of the page's own making (its module's sharePanel), hidden, on a copy of
# the panel: it calls the program as the page does, except that while window.__refuseStop is set
# its stop is refused, as the program refuses a call once its exit has begun.
PROBE_PANEL = (
    "const port = arguments[0], done = arguments[arguments.length - 1];"
    "import('./assets/capture.js').then((m) => {"
    "  const root = document.getElementById('share-panel').cloneNode(true);"
    "  root.id = 'share-probe'; root.hidden = true; document.body.append(root);"
    "  window.__refuseStop = false;"
    "  const bridge = window.__VEDUR_IPC__;"
    "  m.sharePanel(root, (cmd, args) => cmd === 'stop_native_capture' && window.__refuseStop"
    "      ? Promise.reject('the application is shutting down') : bridge.invoke(cmd, args));"
    "  root.querySelector('#share-port').value = String(port);"
    "  done(true);"
    "}, (e) => done(String(e)));")


class ProbePanel:
    """The hidden share panel of PROBE_PANEL, read and used through scripts."""

    def __init__(self, wd, port):
        self.wd = wd
        made = wd.async_script(PROBE_PANEL, port)
        assert made is True, made

    def text(self, id_):
        return self.wd.script(f"return document.querySelector('#share-probe #{id_}').textContent")

    def start(self):
        self.wd.script("document.querySelector('#share-probe #share-form').requestSubmit()")

    def stop(self, refused):
        self.wd.script(f"window.__refuseStop = {'true' if refused else 'false'};"
                       "document.querySelector('#share-probe #share-stop').click()")

    def unanswered(self):
        return self.wd.script(
            "return document.querySelector('#share-probe #share-state').dataset.startsUnanswered")

    def remove(self):
        self.wd.script("document.getElementById('share-probe')?.remove()")


def share_stop_refused_while_sharing(wd):
    """A stop refused while sharing stops nothing: the panel says why, still shows the share and
    polls its statistics again; the stop that goes through leaves no statistics on screen."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as rx:
        rx.bind(('127.0.0.1', 0))
        probe = ProbePanel(wd, rx.getsockname()[1])
        try:
            probe.start()
            sharing = wait_for('the share', lambda: probe.text('share-state').startswith('Sharing to 127.0.0.1:'))
            wait_for('its statistics', lambda: probe.text('share-stats'))
            probe.stop(refused=True)
            wait_for('the refusal', lambda: probe.text('share-error') == 'the application is shutting down')
            assert probe.text('share-state').startswith('Sharing to 127.0.0.1:'), probe.text('share-state')
            wd.script("document.querySelector('#share-probe #share-stats').textContent = ''")
            wait_for('the statistics polled again', lambda: probe.text('share-stats'))
            probe.stop(refused=False)
            wait_for('the stopped share', lambda: probe.text('share-state') == 'Not sharing.')
            assert probe.text('share-stats') == '', probe.text('share-stats')
            assert probe.text('share-error') == '', probe.text('share-error')
            assert sharing
        finally:
            probe.remove()


def share_stop_refused_while_starting(wd):
    """A start waits for a seat (every seat is held by a share hanging in its set-up) and a stop
    of it is refused: the panel says why and still waits for the start, whose answer it shows
    when it comes (here a stop from elsewhere gives the start up, which answers it)."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as rx:
        rx.bind(('127.0.0.1', 0))
        probe = ProbePanel(wd, rx.getsockname()[1])
        try:
            probe.start()
            wait_for('the start waiting for a seat',
                     lambda: probe.text('share-state') == 'Starting\u2026' and probe.unanswered() == '1')
            probe.stop(refused=True)
            wait_for('the refusal', lambda: probe.text('share-error') == 'the application is shutting down')
            assert probe.text('share-state') == 'Starting\u2026', probe.text('share-state')
            assert probe.unanswered() == '1', probe.unanswered()
            assert wd.invoke('stop_native_capture') == {'ok': None}
            wait_for('the start answered', lambda: probe.text('share-state').startswith('Sharing to 127.0.0.1:'))
            probe.stop(refused=False)
            wait_for('the stop', lambda: probe.text('share-state') == 'Not sharing.')
            assert probe.text('share-stats') == '', probe.text('share-stats')
        finally:
            probe.remove()


def share_start_waiting_for_a_seat(wd):
    """Every share's thread hangs in its set-up in this session (the fault plan), so each one
    keeps its seat: after three, a start waits for one. The panel shows that start as starting
    until its answer; a newer start gives it up, and its answer, coming after, changes nothing of
    the newer one's state; a stop gives the newer one up and says so; no statistics timer is left
    running."""
    wd.script(TIMER_SPY)
    state = lambda: wd.text('#share-state')
    unanswered = lambda: wd.script("return document.getElementById('share-state').dataset.startsUnanswered")
    live_timers = lambda: wd.script("return window.__liveIntervals.size")
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as rx:
        rx.bind(('127.0.0.1', 0))
        wd.type_into('#share-port', str(rx.getsockname()[1]))
        for n in range(1, 4):
            wd.click('#share-start')
            wait_for(f'share {n} answered', lambda: state().startswith('Sharing to 127.0.0.1:'))
        wd.click('#share-start')
        wait_for('the start waiting for a seat', lambda: state() == 'Starting\u2026' and unanswered() == '1')
        assert live_timers() == 0, 'the replaced share\'s statistics are no longer polled'
        wd.click('#share-start')
        wait_for('the start it gave up answered', lambda: unanswered() == '1')
        assert state() == 'Starting\u2026 (the start before it was given up)', state()
        assert live_timers() == 0, 'the start given up started no statistics timer'
        wd.click('#share-stop')
        wait_for('the stop', lambda: state() == 'Not sharing (the start was given up).' and unanswered() == '0')
        assert live_timers() == 0, 'no statistics timer is left running'
        assert wd.text('#share-error') == '', wd.text('#share-error')


def held_start_session(vedur, out_dir, check):
    """A session of its own, where every share hangs in its set-up."""
    home, env = private_home({'VEDUR_FAULTS': json.dumps([{'call': 'timeBeginPeriod', 'kind': 'hang'}])})
    driver, wd = start_driver(out_dir, env, 'frontend-webdriver-held-start.log')
    try:
        open_page(wd, vedur, f'{home}/control.sock')
        check('the share panel shows a start waiting for a seat, and one given up', lambda: share_start_waiting_for_a_seat(wd))
        check('a refused stop of a start waiting for a seat leaves the panel waiting for its answer',
              lambda: share_stop_refused_while_starting(wd))
    finally:
        end_driver(wd, driver)
        shutil.rmtree(home, ignore_errors=True)


def main():
    vedur, out_dir = sys.argv[1], sys.argv[2]
    home, env = private_home()
    WindowStateManager()
    driver, wd = start_driver(out_dir, env, 'frontend-webdriver.log')
    failures = []

    def check(name, fn):
        try:
            fn()
            print(f'ok   {name}')
        except Exception as e:  # noqa: BLE001 - every check reports and the rest still run
            failures.append(name)
            print(f'FAIL {name}: {e}')

    try:
        control = Control(f'{home}/control.sock')
        open_page(wd, vedur, control.path)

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
                rx.settimeout(PATIENCE)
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
                assert wd.script("return document.getElementById('share-stats').textContent") == '', \
                    'the statistics of a share that ended are gone'
        check('a share sends and shows its statistics', share_with_stats)
        check('a refused stop leaves the share shown and its statistics polled',
              lambda: share_stop_refused_while_sharing(wd))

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
            second = subprocess.run([vedur, '--gtk', url], env=env, timeout=PATIENCE,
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

        def now_playing():
            # The built-in desktop plays a known player's track; once the panel follows changes,
            # a new title set on the simulated session appears without a click.
            wait_for('the playing track', lambda: wd.text('#media-title') == 'Night Drive')
            assert wd.text('#media-detail') == 'Harbour Lights · Spotify', wd.text('#media-detail')
            wd.click('#media-watch')
            wait_for('the watcher', lambda: wd.text('#media-state') == 'Following changes.')
            sessions = control.op('media', action='list')['sessions']
            spotify = next(s for s in sessions if s['appId'] == 'Spotify.exe')
            wait_for('the subscription', lambda: next(
                s for s in control.op('media', action='list')['sessions']
                if s['session'] == spotify['session'])['handlers'] == 2)
            control.op('media', action='set', session=spotify['session'], title='Morning Drive', artist='')
            wait_for('the announced change', lambda: wd.text('#media-title') == 'Morning Drive')
            assert wd.text('#media-detail') == 'Spotify', wd.text('#media-detail')
            assert wd.text('#media-changes').endswith('announced.'), wd.text('#media-changes')
        check('now playing follows the media sessions', now_playing)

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
            # The build's path, written as it is (quoted where it holds a blank).
            program = os.path.realpath(vedur)
            if ' ' in program or '\t' in program:
                program = f'"{program}"'
            assert '\nName=Vedur\n' in text and f'\nExec={program}\n' in text, text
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
            shown = wait_for('the update rejection', lambda: wd.text('#update-error'))
            assert shown.startswith('update check failed: '), shown
            assert wd.text('#update-state') == '', wd.text('#update-state')
        check('an update check shows its rejection', update_check)

        clips_dir = f'{home}/data/com.vedur.desktop/clips'

        def clip_file(name, seconds, when, fragmented=False):
            # A clip as ffmpeg makes it: H.264 and two named Opus tracks, moov first (or, as
            # the program writes them, in fragments that each begin with a keyframe).
            path = f'{clips_dir}/Game/{name}'
            os.makedirs(os.path.dirname(path), exist_ok=True)
            subprocess.run(['ffmpeg', '-v', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc=size=160x90:rate=30',
                            '-f', 'lavfi', '-i', 'sine=f=440:r=48000', '-f', 'lavfi', '-i', 'sine=f=660:r=48000',
                            '-t', str(seconds), '-map', '0', '-map', '1', '-map', '2', '-c:v', 'libx264',
                            '-pix_fmt', 'yuv420p', '-g', '15', '-c:a', 'libopus',
                            '-metadata:s:a:0', 'handler_name=Game', '-metadata:s:a:1', 'handler_name=Mic',
                            '-movflags', '+frag_keyframe+empty_moov+default_base_moof' if fragmented else '+faststart',
                            path], check=True, timeout=PATIENCE)
            os.utime(path, (when, when))
            return path

        clip_item = lambda n: f'#clips-list li:nth-child({n})'
        clip_rows = lambda: wd.script(
            "return [...document.querySelectorAll('#clips-list li')].map((li) => [li.dataset.path, li.textContent]);")
        job_end = lambda: wait_for('the clip job to end', lambda: wd.script(
            "const s = document.getElementById('clips-job').dataset.state;"
            "return s === 'done' || s === 'failed' ? s : null;"))

        def clips_list_play_delete():
            older = clip_file('clip-1000.mp4', 1, 1_600_000_000)
            newer = clip_file('clip-2000.mp4', 2, 1_700_000_000)
            wd.click('#clips-refresh')
            rows = wait_for('two clips', lambda: (lambda r: r if len(r) == 2 else None)(clip_rows()))
            assert [r[0] for r in rows] == [newer, older], rows
            assert '2.0 s' in rows[0][1] and 'Game, Mic' in rows[0][1], rows[0]
            assert '1.0 s' in rows[1][1], rows[1]
            wd.click(f'{clip_item(1)} .clip-play')
            assert job_end() == 'done', wd.text('#clips-error')
            played = wait_for('the clip playing from its bytes', lambda: wd.script(
                "const v = document.getElementById('clips-player');"
                "return v.readyState >= 1 && v.duration > 0 ? [Number(v.dataset.bytes), v.duration] : null;"))
            assert played[0] == os.path.getsize(newer), played
            assert abs(played[1] - 2.0) < 0.2, played
            wd.click(f'{clip_item(2)} .clip-delete')
            assert job_end() == 'done', wd.text('#clips-error')
            wait_for('the deleted clip gone', lambda: len(clip_rows()) == 1)
            assert not os.path.exists(older) and os.path.exists(newer)
            # A path outside the clips folder is refused, whatever its name.
            outside = f'{home}/clip-3.mp4'
            shutil.copy(newer, outside)
            assert wd.invoke('read_local_clip', {'path': outside}) == {'err': 'not a staged clip'}
            assert wd.invoke('delete_local_clip', {'path': outside}) == {'err': 'not a staged clip'}
            assert os.path.exists(outside)
        check('clips list newest first, play from their bytes and delete', clips_list_play_delete)

        def clips_trim_and_mix():
            # Trim and mix take fragmented clips: the newest one is such a clip.
            newest = f'clip-{int(time.time() * 1000) + 3_600_000}.mp4'
            clip_file(newest, 3, time.time() + 3600, fragmented=True)
            wd.click('#clips-refresh')
            wait_for('the fragmented clip first', lambda: (clip_rows() or [['']])[0][0].endswith(newest))
            for button, command in (('trim', 'trim_clip'), ('mix', 'mix_clip_audio')):
                wd.type_into('#clips-trim-start', '0')
                wd.type_into('#clips-trim-end', '1000')
                wd.script("const v = document.getElementById('clips-player');"
                          "v.removeAttribute('src'); v.load(); delete v.dataset.bytes;")
                wd.click(f'{clip_item(1)} .clip-{button}')
                state = job_end()
                assert state == 'done', f'{command}: {wd.text("#clips-error")}'
                edited = wait_for(f'the {button} result playing', lambda: wd.script(
                    "const v = document.getElementById('clips-player');"
                    "return v.readyState >= 1 && v.duration > 0 ? [Number(v.dataset.bytes), v.duration] : null;"))
                assert edited[0] > 0, edited
            # The folder check below counts the clips as they were.
            os.remove(f'{clips_dir}/Game/{newest}')
            wd.click('#clips-refresh')
            wait_for('the list without it', lambda: not any(r[0].endswith(newest) for r in clip_rows()))
        check('clips trim and mix with visible progress', clips_trim_and_mix)

        def clips_folder_move():
            moved = f'{home}/moved clips'
            wd.type_into('#clips-new-dir', moved)
            wd.click('#clips-move')
            assert job_end() == 'done', wd.text('#clips-error')
            wait_for('the list from the new folder', lambda: (lambda r: len(r) == 1 and r[0][0].startswith(moved))(clip_rows()))
            assert os.path.isfile(f'{moved}/Game/clip-2000.mp4')
            assert not os.path.exists(clips_dir), 'the emptied old folder is removed'
            with open(f'{home}/data/com.vedur.desktop/clips_dir.txt', encoding='utf-8') as f:
                assert f.read() == moved
            # An empty field moves them back to the default folder, whose full path is written.
            wd.script("document.getElementById('clips-new-dir').value = '';")
            wd.click('#clips-move')
            assert job_end() == 'done', wd.text('#clips-error')
            wait_for('the list from the default folder', lambda: (lambda r: len(r) == 1 and r[0][0].startswith(clips_dir))(clip_rows()))
            with open(f'{home}/data/com.vedur.desktop/clips_dir.txt', encoding='utf-8') as f:
                assert f.read() == clips_dir
            assert wd.invoke('set_clips_dir', {'path': 'relative/clips'})['err'].startswith('create clips dir: ')
        check('the clips folder moves and back', clips_folder_move)

        check('binds arm, record and show their edges', lambda: binds_panel(wd))

        check('the replay panel sends only values in range and shows refusals', lambda: replay_panel_refusals(wd))
        check('the replay panel saves a clip and shows its record', lambda: replay_panel_check(wd))

        def clip_edit():
            # The clip editor's module trims and mixes an ffmpeg-made fragmented clip sent as the
            # raw body; ffprobe reads both answers, and a bad range comes back as its text.
            if not shutil.which('ffmpeg') or not shutil.which('ffprobe'):
                print('     (clip edit: ffmpeg not installed, skipped)')
                return
            clip_dir = tempfile.mkdtemp(prefix='vedur-clip-edit-')
            try:
                src = os.path.join(clip_dir, 'src.mp4')
                subprocess.run(
                    ['ffmpeg', '-nostdin', '-v', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc=size=96x64:rate=30',
                     '-f', 'lavfi', '-i', 'sine=f=440:sample_rate=48000', '-f', 'lavfi', '-i', 'sine=f=660:sample_rate=48000',
                     '-t', '3', '-map', '0:v', '-map', '1:a', '-map', '2:a', '-c:v', 'libx264', '-preset', 'ultrafast',
                     '-g', '15', '-c:a', 'libopus', '-movflags', '+frag_keyframe+empty_moov+default_base_moof', src],
                    check=True, timeout=PATIENCE)
                with open(src, 'rb') as f:
                    body = base64.b64encode(f.read()).decode()
                answer = wd.async_script(
                    'const done = arguments[arguments.length - 1];'
                    'const bytes = Uint8Array.from(atob(arguments[0]), (c) => c.charCodeAt(0));'
                    'const b64 = (u) => { let s = ""; for (let i = 0; i < u.length; i += 8192)'
                    '  s += String.fromCharCode(...u.subarray(i, i + 8192)); return btoa(s); };'
                    "import('/assets/clip_edit.js').then(async (m) => {"
                    '  const out = {};'
                    '  out.trim = b64(await m.trimClip(bytes, 1000, 2000));'
                    '  out.mix = b64(await m.mixClipAudio(bytes, [true, true]));'
                    '  try { await m.trimClip(bytes, 2000, 2000); } catch (e) { out.empty = e; }'
                    '  done(out);'
                    '}).catch((e) => done({error: String(e)}));', body)
                assert 'error' not in answer, answer
                assert answer.get('empty') == 'empty range', answer.get('empty')
                for name in ('trim', 'mix'):
                    path = os.path.join(clip_dir, name + '.mp4')
                    with open(path, 'wb') as f:
                        f.write(base64.b64decode(answer[name]))
                    probe = json.loads(subprocess.run(
                        ['ffprobe', '-v', 'error', '-show_entries', 'stream=codec_type,start_time:stream_tags=handler_name',
                         '-of', 'json', path], check=True, capture_output=True, timeout=PATIENCE).stdout)
                    streams = probe['streams']
                    if name == 'trim':
                        # The picture starts at 0; the audio keeps its place against it (its
                        # packets run on their own 20 ms grid, so it may start a little later).
                        assert len(streams) == 3 and streams[0]['start_time'] == '0.000000', streams
                        assert all(0 <= float(s['start_time']) < 0.021 for s in streams[1:]), streams
                    else:
                        audio = [s for s in streams if s['codec_type'] == 'audio']
                        assert len(audio) == 1 and audio[0]['tags']['handler_name'] == 'Vedur Audio', streams
            finally:
                shutil.rmtree(clip_dir, ignore_errors=True)
        check('clip trim and audio mix from the page', clip_edit)

        def toasts_panel():
            # The notifications panel posts a tagged toast, updates it quietly in place and
            # clears it; the program's own log lines show each step reached the desktop's toasts.
            wd.type_into('#toast-title', 'From the page')
            wd.type_into('#toast-tag', 'page-toast')
            wd.click('#toast-post')
            wait_for('the posted state', lambda: wd.text('#toast-state') == 'Posted #1 with tag page-toast.')
            wait_for('the shown toast', lambda: 'Notifications: Show() returned — notification dispatched'
                     in wd.text('#log-list'))
            wd.click('#toast-quiet')
            wd.click('#toast-post')
            wait_for('the quiet update', lambda: 'Notifications: updated live toast in place (seq 2)'
                     in wd.text('#log-list'))
            wd.click('#toast-clear')
            wait_for('the cleared state', lambda: wd.text('#toast-state') == 'Cleared tag page-toast.')
            assert wd.text('#toast-error') == '', wd.text('#toast-error')
            assert wd.invoke('clear_notification', {}) == {
                'err': 'invalid args `tag` for command `clear_notification`: command clear_notification '
                       'missing required key tag'}, 'the tag is required'
        check('the notifications panel posts, updates and clears a toast', toasts_panel)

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
            subprocess.run([sys.executable, SCREENSHOT, screen], check=True, timeout=PATIENCE)
            with open(screen, 'rb') as f:
                assert f.read(8) == b'\x89PNG\r\n\x1a\n'
        check('screenshot kept', screenshot)
    except Exception as e:  # noqa: BLE001
        failures.append('session')
        print(f'FAIL session: {e}')
    finally:
        end_driver(wd, driver)
        shutil.rmtree(home, ignore_errors=True)
    try:
        held_start_session(vedur, out_dir, check)
    except Exception as e:  # noqa: BLE001
        failures.append('held-start session')
        print(f'FAIL held-start session: {e}')
    if failures:
        print(f'{len(failures)} failed: {", ".join(failures)}; driver log in {out_dir}/frontend-webdriver.log')
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main())
