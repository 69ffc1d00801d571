// The page for phones without the Pellorin app: pairing, browsing, downloads through the
// browser's own download manager, and resumable uploads. Plain script, no dependencies.
'use strict';
(() => {
  const $ = (id) => document.getElementById(id);
  const TOKEN = 'pellorin.token';
  const NAME = 'pellorin.name';
  const UPLOAD = 'pellorin.upload:';
  const PIECE = 16 * 1024 * 1024;
  const HEARTBEAT_MS = 5000;

  let token = localStorage.getItem(TOKEN);
  let uploadsOn = false;
  let currentPath = '';
  let pauseTimer = 0;
  let offline = false;
  let retryTimer = 0;
  let retries = 0;
  // The name of a file tapped while the computer was out of reach: the notice names it as not
  // downloaded until the computer is back, so that the tap is not lost without a word.
  let missed = '';
  let uploadFolder = '';
  // The code field holds a code taken from the address (a QR code), not one typed.
  let codeFromAddress = false;
  // The upload records (see recordKey) of files this page is sending or has queued: they are
  // on their way, not unfinished.
  const sending = new Set();

  // ---- helpers ----
  function element(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }

  // A file name as text that may wrap after "_", "-" and ".", where long names from cameras
  // and downloads have their natural joints, rather than anywhere within a run of letters.
  function nameElement(tag, className, name) {
    const node = element(tag, className);
    for (const piece of name.split(/(?<=[_.-])(?=.)/)) {
      if (node.firstChild) node.append(document.createElement('wbr'));
      node.append(piece);
    }
    return node;
  }

  function encode(value) {
    return encodeURIComponent(value);
  }

  function formatBytes(bytes) {
    const units = ['bytes', 'KB', 'MB', 'GB', 'TB'];
    let value = bytes;
    let unit = 0;
    while (value >= 1000 && unit < units.length - 1) {
      value /= 1000;
      unit += 1;
    }
    const digits = unit === 0 ? 0 : value < 10 ? 2 : value < 100 ? 1 : 0;
    return value.toLocaleString(undefined, { maximumFractionDigits: digits }) + ' ' + units[unit];
  }

  function formatDuration(seconds) {
    const s = Math.max(0, Math.ceil(seconds));
    const h = Math.floor(s / 3600);
    const m = Math.floor((s % 3600) / 60);
    const rest = String(s % 60).padStart(2, '0');
    return h > 0 ? h + ':' + String(m).padStart(2, '0') + ':' + rest : m + ':' + rest;
  }

  function deviceName() {
    const ua = navigator.userAgent;
    const browsers = [
      [/Edg\//, 'Edge'], [/OPR\//, 'Opera'], [/SamsungBrowser/, 'Samsung Internet'],
      [/Firefox\//, 'Firefox'], [/Chromium\//, 'Chromium'], [/Chrome\//, 'Chrome'],
      [/Safari\//, 'Safari'],
    ];
    const systems = [
      [/Android/, 'Android'], [/iPhone|iPad|iPod/, 'iOS'], [/CrOS/, 'ChromeOS'],
      [/Windows/, 'Windows'], [/Mac OS X/, 'macOS'], [/Linux/, 'Linux'],
    ];
    const find = (list, fallback) => (list.find(([re]) => re.test(ua)) || [0, fallback])[1];
    return find(browsers, 'A browser') + ' on ' + find(systems, 'a computer');
  }

  function randomId() {
    const bytes = new Uint8Array(16);
    crypto.getRandomValues(bytes);
    return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
  }

  // `waitMs`: a computer that dropped off the network may never answer; past this the call
  // counts as unreachable (status 0).
  async function call(method, target, withToken, waitMs) {
    const headers = {};
    if (withToken && token) headers['x-transfer-token'] = token;
    const options = { method, headers, cache: 'no-store' };
    if (waitMs && AbortSignal.timeout) options.signal = AbortSignal.timeout(waitMs);
    let response;
    try {
      response = await fetch(target, options);
    } catch (error) {
      return { status: 0, body: {}, headers: new Headers() };
    }
    let body = {};
    try {
      body = await response.json();
    } catch (error) {
      body = {};
    }
    return { status: response.status, body, headers: response.headers };
  }

  function setMessage(id, text, bad) {
    const node = $(id);
    node.textContent = text;
    node.classList.toggle('bad', Boolean(bad));
  }

  function show(section) {
    $('loading').hidden = true;
    $('pair').hidden = section !== 'pair';
    $('browse').hidden = section !== 'browse';
  }

  const unreachable = "Can't reach the computer. Is Pellorin still sharing, on the same network?";

  // ---- pairing ----
  const typeHint = 'Type the six-digit pairing code that the computer shows.';
  const filledHint = "The code is filled in. Check this phone's name, then tap Pair.";

  // The hint says the code is filled in only while the field holds the code from the address.
  function showHint() {
    if (codeFromAddress && !$('code').value) codeFromAddress = false;
    $('pair-hint').textContent = codeFromAddress ? filledHint : typeHint;
  }

  function forgotten() {
    token = null;
    localStorage.removeItem(TOKEN);
    showPairing();
    setMessage('pair-message', 'This phone was forgotten on the computer. Pair again with the code it shows.', true);
  }

  function showPairing() {
    show('pair');
    const name = $('device-name');
    if (!name.value) name.value = localStorage.getItem(NAME) || deviceName();
    showHint();
    $('code').focus();
  }

  // What the computer lists this phone as: the name typed, else the browser's own.
  function phoneName() {
    return $('device-name').value.trim() || deviceName();
  }

  function startPause(seconds) {
    clearInterval(pauseTimer);
    const until = Date.now() + seconds * 1000;
    const tick = () => {
      const left = (until - Date.now()) / 1000;
      if (left <= 0) {
        clearInterval(pauseTimer);
        $('pair-button').disabled = false;
        setMessage('pair-message', 'You can try again now, with the new code that the computer shows.');
        return;
      }
      setMessage('pair-message', 'Too many wrong codes. The computer now shows a new code; ' +
        'you can type it in ' + formatDuration(left) + '.', true);
    };
    $('pair-button').disabled = true;
    tick();
    pauseTimer = setInterval(tick, 500);
  }

  async function pair(code) {
    const digits = code.replace(/\D/g, '');
    if (digits.length !== 6) {
      setMessage('pair-message', 'The pairing code has six digits.', true);
      return;
    }
    setMessage('pair-message', 'Pairing…');
    const name = phoneName();
    const answer = await call('POST', '/api/pair?code=' + digits + '&device=' + encode(name));
    if (answer.status === 200 && answer.body.token) {
      token = answer.body.token;
      localStorage.setItem(TOKEN, token);
      localStorage.setItem(NAME, name);
      $('code').value = '';
      codeFromAddress = false;
      showHint();
      setMessage('pair-message', '');
      await startBrowsing();
    } else if (answer.status === 429) {
      startPause(Number(answer.headers.get('Retry-After')) || 60);
    } else if (answer.status === 403) {
      setMessage('pair-message', "That code isn't right. Check the code on the computer and try again.", true);
    } else if (answer.status === 0) {
      setMessage('pair-message', unreachable, true);
    } else {
      setMessage('pair-message', answer.body.error || 'Pairing failed.', true);
    }
  }

  // ---- browsing ----
  function pathFromLocation() {
    const hash = location.hash;
    if (!hash.startsWith('#/')) return '';
    try {
      return decodeURIComponent(hash.slice(2));
    } catch (error) {
      return '';
    }
  }

  function go(path) {
    history.pushState({ path }, '', '#/' + path.split('/').map(encode).join('/'));
    list(path);
  }

  function renderCrumbs(path) {
    const crumbs = $('crumbs');
    crumbs.replaceChildren();
    const parts = path ? path.split('/') : [];
    const home = element('button', '', 'Shared folder');
    home.type = 'button';
    home.addEventListener('click', () => go(''));
    crumbs.append(home);
    parts.forEach((part, i) => {
      crumbs.append(element('span', '', '/'));
      const target = parts.slice(0, i + 1).join('/');
      const crumb = nameElement('button', '', part);
      crumb.type = 'button';
      if (i === parts.length - 1) crumb.setAttribute('aria-current', 'page');
      crumb.addEventListener('click', () => go(target));
      crumbs.append(crumb);
    });
  }

  function entryRow(path, entry) {
    const item = element('li');
    const button = element('button');
    button.type = 'button';
    button.dataset.name = entry.name;
    button.append(element('span', 'icon', entry.dir ? '▸' : '↓'));
    const what = element('span', 'what');
    what.append(nameElement('span', 'name', entry.name));
    const when = entry.modified ? new Date(entry.modified).toLocaleString() : '';
    const meta = entry.dir ? when : formatBytes(entry.size) + (when ? ' · ' + when : '');
    what.append(element('span', 'meta', meta));
    button.append(what);
    const target = path ? path + '/' + entry.name : entry.name;
    button.addEventListener('click', () => (entry.dir ? go(target) : download(target)));
    item.append(button);
    return item;
  }

  async function list(path) {
    currentPath = path;
    renderCrumbs(path);
    setMessage('list-message', 'Loading…');
    const answer = await call('GET', '/api/list?path=' + encode(path), true);
    if (path !== currentPath) return;
    // Out of reach, the list shown stays: the page says so above it and keeps trying.
    if (answer.status === 0) {
      setMessage('list-message', '');
      goneAway();
      return;
    }
    const entries = $('entries');
    entries.replaceChildren();
    if (answer.status === 401) return forgotten();
    if (answer.status !== 200) {
      setMessage('list-message', "Couldn't open this folder. " + (answer.body.error || 'Something went wrong.'), true);
      return;
    }
    const found = answer.body.entries || [];
    setMessage('list-message', found.length === 0 ? 'This folder is empty.' : '');
    for (const entry of found) entries.append(entryRow(path, entry));
  }

  async function download(path) {
    const answer = await call('POST', '/api/ticket?path=' + encode(path), true, 10000);
    if (answer.status === 0) {
      return goneAway(path.split('/').pop());
    }
    if (offline) retry();  // it answered: back already
    if (answer.status === 401) return forgotten();
    if (answer.status !== 200 || !answer.body.ticket) {
      const why = answer.status === 0 ? unreachable : answer.body.error || 'Something went wrong.';
      setMessage('list-message', "Couldn't download that file. " + why, true);
      return;
    }
    location.assign('/api/file?path=' + encode(path) + '&ticket=' + answer.body.ticket);
  }

  // ---- out of reach ----
  // `notDownloaded`: the name of a file that could not be downloaded because of it.
  function goneAway(notDownloaded) {
    if (notDownloaded) missed = notDownloaded;
    if (!offline) {
      offline = true;
      retries = 0;
      $('offline').hidden = false;
    }
    scheduleRetry();
  }

  // Kept short with a file named, as the notice stays on the screen over the list.
  function showOffline(tail) {
    const message = $('offline-message');
    if (!missed) return message.replaceChildren(unreachable + ' ' + tail);
    message.replaceChildren(nameElement('span', 'name', missed),
      " wasn't downloaded; tap it again once the computer is back. Can't reach it now. " + tail);
  }

  // Tries again after 2, 4, 6… seconds (10 at most), counting down on the page meanwhile.
  function scheduleRetry() {
    clearInterval(retryTimer);
    retries += 1;
    const until = Date.now() + Math.min(2000 * retries, 10000);
    const tick = () => {
      const left = (until - Date.now()) / 1000;
      if (left <= 0) {
        clearInterval(retryTimer);
        retry();
        return;
      }
      showOffline('Trying again in ' + Math.ceil(left) + ' s.');
    };
    tick();
    retryTimer = setInterval(tick, 500);
  }

  async function retry() {
    clearInterval(retryTimer);
    showOffline('Trying again…');
    const info = await call('GET', '/api/info', false, 8000);
    if (info.status === 0) return scheduleRetry();
    if (!offline) return;
    offline = false;
    missed = '';
    $('offline').hidden = true;
    if (!$('browse').hidden) list(currentPath);
  }

  // A page left open notices that the computer went away without being touched.
  async function heartbeat() {
    if (offline || $('browse').hidden || document.hidden) return;
    const info = await call('GET', '/api/info', false, 8000);
    if (info.status === 0 && !offline) goneAway();
  }

  // ---- uploads ----
  function recordKey(file) {
    return UPLOAD + JSON.stringify([file.name, file.size, file.lastModified]);
  }

  function unfinishedRecords() {
    const records = [];
    for (let i = 0; i < localStorage.length; i += 1) {
      const key = localStorage.key(i);
      if (!key.startsWith(UPLOAD)) continue;
      try {
        const [name, size, modified] = JSON.parse(key.slice(UPLOAD.length));
        records.push({ key, name, size, modified, id: localStorage.getItem(key) });
      } catch (error) {
        localStorage.removeItem(key);
      }
    }
    return records;
  }

  function renderUnfinished() {
    const listNode = $('unfinished');
    listNode.replaceChildren();
    for (const record of unfinishedRecords()) {
      if (sending.has(record.key)) continue;
      const item = element('li');
      const row = element('div', 'row');
      const what = element('span', 'what');
      what.append(nameElement('span', 'name', record.name));
      what.append(element('span', 'meta', 'Unfinished, ' + formatBytes(record.size) +
        '. Choose this file again to finish sending it.'));
      const forget = element('button', 'quiet', 'Forget');
      forget.type = 'button';
      forget.addEventListener('click', () => {
        localStorage.removeItem(record.key);
        renderUnfinished();
      });
      row.append(what, forget);
      item.append(row);
      listNode.append(item);
    }
  }

  function sendPiece(file, id, offset, onProgress, transfer) {
    return new Promise((resolve) => {
      const end = Math.min(offset + PIECE, file.size);
      const xhr = new XMLHttpRequest();
      transfer.xhr = xhr;
      const target = '/api/upload?id=' + id + '&size=' + file.size + '&offset=' + offset +
        '&name=' + encode(file.name);
      xhr.open('POST', target);
      xhr.setRequestHeader('x-transfer-token', token);
      xhr.upload.onprogress = (event) => onProgress(offset + event.loaded);
      xhr.onload = () => {
        let body = {};
        try {
          body = JSON.parse(xhr.responseText);
        } catch (error) {
          body = {};
        }
        resolve({ status: xhr.status, body });
      };
      xhr.onerror = () => resolve({ status: 0, body: {} });
      xhr.onabort = () => resolve({ status: -1, body: {} });
      xhr.send(file.slice(offset, end));
    });
  }

  function transferRow(file) {
    const item = element('li');
    const row = element('div', 'row');
    const what = element('span', 'what');
    what.append(nameElement('span', 'name', file.name));
    const status = element('span', 'meta', 'Waiting…');
    what.append(status);
    const cancel = element('button', 'quiet', 'Cancel');
    cancel.type = 'button';
    row.append(what, cancel);
    const bar = element('progress');
    bar.max = Math.max(file.size, 1);
    bar.value = 0;
    item.append(row, bar);
    $('transfers').prepend(item);
    return { item, status, bar, cancel };
  }

  // A row for `file`, shown at once as waiting its turn; cancelling it before its turn skips it.
  function queued(file) {
    const key = recordKey(file);
    const view = transferRow(file);
    const transfer = { cancelled: false, xhr: null };
    sending.add(key);
    view.cancel.addEventListener('click', () => {
      transfer.cancelled = true;
      if (transfer.xhr) transfer.xhr.abort();
      localStorage.removeItem(key);
      sending.delete(key);
      view.status.textContent = 'Cancelled';
      view.cancel.hidden = true;
      renderUnfinished();
    });
    return { file, key, view, transfer };
  }

  async function upload(job) {
    try {
      await send(job);
    } finally {
      sending.delete(job.key);
      renderUnfinished();
    }
  }

  async function send({ file, key, view, transfer }) {
    if (transfer.cancelled) return;
    let id = localStorage.getItem(key);
    if (!id) {
      id = randomId();
      localStorage.setItem(key, id);
    }
    renderUnfinished();
    view.status.textContent = 'Starting…';

    const started = Date.now();
    let startedAt = null;
    const progress = (bytes) => {
      view.bar.value = bytes;
      if (startedAt === null) startedAt = bytes;
      const seconds = (Date.now() - started) / 1000;
      const speed = seconds > 0 ? (bytes - startedAt) / seconds : 0;
      let text = formatBytes(bytes) + ' of ' + formatBytes(file.size);
      if (speed > 0) {
        text += ' · ' + formatBytes(speed) + '/s · ' +
          formatDuration((file.size - bytes) / speed) + ' left';
      }
      view.status.textContent = text;
    };

    const finish = (saved) => {
      localStorage.removeItem(key);
      renderUnfinished();
      view.bar.value = view.bar.max;
      // Saved in the upload folder, whichever folder the page shows.
      view.status.textContent = uploadFolder ? 'Saved in ' + uploadFolder + ' as ' + saved
        : 'Sent, saved as ' + saved;
      view.cancel.hidden = true;
    };
    const fail = (text) => {
      view.status.textContent = text;
      view.item.classList.add('bad');
      view.cancel.hidden = true;
    };

    let failures = 0;
    let have = null;
    while (!transfer.cancelled) {
      if (have === null) {
        const asked = await call('GET', '/api/upload?id=' + id + '&size=' + file.size, true);
        if (transfer.cancelled) return;
        if (asked.status === 401) return forgotten();
        if (asked.status === 200) {
          if (asked.body.done) return finish(asked.body.saved);
          have = asked.body.have;
          progress(have);
        } else if (asked.status !== 0) {
          return fail("Couldn't send: " + (asked.body.error || 'refused by the computer.'));
        }
      }
      if (have !== null) {
        const answer = await sendPiece(file, id, have, progress, transfer);
        if (transfer.cancelled || answer.status === -1) return;
        if (answer.status === 200) {
          failures = 0;
          if (answer.body.done) return finish(answer.body.saved);
          have = answer.body.have;
          progress(have);
          continue;
        }
        if (answer.status === 409 && typeof answer.body.have === 'number') {
          have = answer.body.have;
          continue;
        }
        if (answer.status === 401) return forgotten();
        if (answer.status !== 0) {
          return fail("Couldn't send: " + (answer.body.error || 'refused by the computer.'));
        }
        have = null;  // the connection broke: ask how much arrived, then go on from there
      }
      failures += 1;
      if (failures > 20) return fail('The connection to the computer was lost. ' + unreachable);
      view.status.textContent = 'Connection lost, trying again…';
      await new Promise((resolve) => setTimeout(resolve, Math.min(1000 * failures, 10000)));
    }
  }

  async function uploadAll(files) {
    // Every file shows at once, in the order picked; they are sent one after the other.
    const jobs = Array.from(files).reverse().map(queued).reverse();
    renderUnfinished();
    for (const job of jobs) await upload(job);
    list(currentPath);
  }

  // ---- start ----
  async function startBrowsing() {
    const info = await call('GET', '/api/info');
    if (info.status === 200) {
      $('computer').textContent = info.body.name + ' · ' + info.body.root;
      uploadsOn = Boolean(info.body.uploads);
      uploadFolder = info.body.uploadFolder || '';
    }
    $('uploads').hidden = !uploadsOn;
    show('browse');
    renderUnfinished();
    await list(pathFromLocation());
  }

  // A code in the fragment came from the QR code; it never reaches the server, and it is
  // taken out of the address bar and history before anything else happens. A phone that has a
  // name here already pairs at once; the first time, the page asks for the name first, so that
  // several phones do not all pair as the same browser.
  function takeCodeFromAddress() {
    const fromQr = /^#code=(\d{6})$/.exec(location.hash);
    if (!fromQr) return false;
    history.replaceState(null, '', location.pathname + location.search);
    $('code').value = fromQr[1];
    codeFromAddress = !localStorage.getItem(NAME);
    showPairing();
    if (localStorage.getItem(NAME)) {
      pair(fromQr[1]);
    } else {
      $('device-name').focus();
    }
    return true;
  }

  function start() {
    $('pair-form').addEventListener('submit', (event) => {
      event.preventDefault();
      pair($('code').value);
    });
    $('files').addEventListener('change', () => {
      const files = $('files').files;
      uploadAll(Array.from(files));
      $('files').value = '';
    });
    document.addEventListener('dragover', (event) => {
      if (!uploadsOn || $('browse').hidden) return;
      event.preventDefault();
      document.body.classList.add('drop');
    });
    document.addEventListener('dragleave', () => document.body.classList.remove('drop'));
    document.addEventListener('drop', (event) => {
      document.body.classList.remove('drop');
      if (!uploadsOn || $('browse').hidden) return;
      event.preventDefault();
      uploadAll(event.dataTransfer.files);
    });
    window.addEventListener('popstate', () => {
      if (!$('browse').hidden && !location.hash.startsWith('#code=')) list(pathFromLocation());
    });
    // A page already open gets a new code when the QR code is scanned again.
    window.addEventListener('hashchange', takeCodeFromAddress);
    $('retry').addEventListener('click', retry);
    setInterval(heartbeat, HEARTBEAT_MS);
    document.addEventListener('visibilitychange', heartbeat);

    $('code').addEventListener('input', () => {
      codeFromAddress = false;
      showHint();
    });
    if (takeCodeFromAddress()) {
      // paired from the QR code, or asking for the phone's name first
    } else if (token) {
      startBrowsing();
    } else {
      showPairing();
    }
  }

  start();
})();
