// The page for phones without the Pellorin app: pairing, browsing (a list or a grid with
// thumbnails, search, a photo viewer), downloads through the browser's own download manager, a
// folder or a selection as one ZIP, and resumable uploads. Plain script, no dependencies.
'use strict';
(() => {
  const $ = (id) => document.getElementById(id);
  const TOKEN = 'pellorin.token';
  const NAME = 'pellorin.name';
  const UPLOAD = 'pellorin.upload:';
  const PIECE = 16 * 1024 * 1024;
  // Sent with every request the script makes (with the token, the computer keeps the
  // connection open for the next one: uploads then go piece after piece without a new
  // connection each). Only this page's script can send it; a plain link cannot.
  const PAGE_HEADER = { 'x-pellorin-page': '1' };
  const HEARTBEAT_MS = 5000;
  const VIEW = 'pellorin.view';
  const SORT = 'pellorin.sort';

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
  // The folder as the server listed it (its order is the name order), and what is shown of it.
  let listed = [];
  let view = localStorage.getItem(VIEW) === 'grid' ? 'grid' : 'list';
  let sort = ['date', 'size'].includes(localStorage.getItem(SORT)) ? localStorage.getItem(SORT) : 'name';
  // Results of a search through every folder, shown in place of the folder while set.
  let found = null;
  let selecting = false;
  const selected = new Set();
  // Whether the computer makes ZIPs: unknown until asked once.
  let zipOn = null;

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

  // Dates as short as they can be read without doubt: a time alone is ambiguous, a year is
  // left out while it is this one, and seconds never help.
  const thisYear = new Intl.DateTimeFormat(undefined, {
    day: 'numeric', month: 'short', hour: 'numeric', minute: '2-digit' });
  const otherYear = new Intl.DateTimeFormat(undefined, { day: 'numeric', month: 'short', year: 'numeric' });
  function formatWhen(ms) {
    if (!ms) return '';
    const date = new Date(ms);
    return (date.getFullYear() === new Date().getFullYear() ? thisYear : otherYear).format(date);
  }

  // Text as search compares it: "Crêpes" and "crepes" are the same word to someone typing.
  function fold(text) {
    return text.normalize('NFD').replace(/\p{M}/gu, '').toLocaleLowerCase();
  }

  function extensionOf(name) {
    const dot = name.lastIndexOf('.');
    return dot > 0 ? name.slice(dot + 1).toLowerCase() : '';
  }
  // What the computer can make a picture of, what a browser shows as it is, and the videos the
  // computer lets a browser play in place.
  const PICTURES = new Set(['jpg', 'jpeg', 'png', 'gif', 'webp', 'avif', 'tif', 'tiff', 'heic', 'heif']);
  const SHOWN = new Set(['jpg', 'jpeg', 'png', 'gif', 'webp', 'avif']);
  const VIDEOS = new Set(['mp4', 'm4v', 'webm', 'mov']);
  function kindOf(entry) {
    if (entry.dir) return 'folder';
    const extension = extensionOf(entry.name);
    if (PICTURES.has(extension)) return 'photo';
    if (VIDEOS.has(extension)) return 'video';
    return 'file';
  }

  const SHAPES = {
    folder: 'M3 7a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z',
    file: 'M6 3h8l4 4v14H6zM14 3v4h4',
    photo: 'M4 5h16v14H4zM4 16l5-5 4 4 3-3 4 4M15.5 9.5h.01',
    video: 'M3 6h12v12H3zM15 10l6-3v10l-6-3',
    list: 'M4 6h16M4 12h16M4 18h16',
    grid: 'M4 4h7v7H4zM13 4h7v7h-7zM4 13h7v7H4zM13 13h7v7h-7z',
    close: 'M6 6l12 12M18 6 6 18',
    zoom: 'M10.5 4a6.5 6.5 0 1 1 0 13 6.5 6.5 0 0 1 0-13zM15.5 15.5 20 20M10.5 7.5v6M7.5 10.5h6',
    previous: 'M15 5l-7 7 7 7',
    next: 'M9 5l7 7-7 7',
  };
  function icon(shape) {
    const ns = 'http://www.w3.org/2000/svg';
    const svg = document.createElementNS(ns, 'svg');
    svg.setAttribute('viewBox', '0 0 24 24');
    svg.setAttribute('aria-hidden', 'true');
    svg.setAttribute('class', 'glyph');
    const path = document.createElementNS(ns, 'path');
    path.setAttribute('d', SHAPES[shape]);
    svg.append(path);
    return svg;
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
    const headers = { ...PAGE_HEADER };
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
        setMessage('pair-message', 'You can try again now, with the code that the computer shows.');
        return;
      }
      // The pause may be this phone's alone, and then the code stays as it was.
      setMessage('pair-message', 'Too many wrong codes. Check the code on the computer; ' +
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

  function joined(folder, name) {
    return folder ? folder + '/' + name : name;
  }

  function fileAddress(path, ticket) {
    return '/api/file?path=' + encode(path) + '&ticket=' + encode(ticket);
  }

  // Through a link with `download`, a picture or a video is saved like any other file rather
  // than shown in the page's place.
  function save(target) {
    const link = element('a');
    link.href = target;
    link.download = '';
    document.body.append(link);
    link.click();
    link.remove();
  }

  // ---- pictures ----
  // Pictures are asked for only while their row is on the screen or about to be, a few at a
  // time so that the ones in view come first, and with the token in a header: no image's
  // address holds anything that would let someone else fetch it. A row that leaves the screen
  // gives its decoded picture back; the bytes stay in a small cache for scrolling back.
  const THUMB_SIZE = 256;
  const VIEW_SIZE = 1024;
  const THUMB_PARALLEL = 4;
  const CACHE_BYTES = 24 * 1024 * 1024;
  const thumbs = {
    on: true,            // until the computer answers that it makes none
    running: 0,
    queue: [],
    slots: new Map(),    // the row's picture holder → its slot
    failed: new Set(),   // `size path` the computer could make no picture of
    cache: new Map(),    // `size path` → Blob, oldest first
    cacheBytes: 0,
  };
  const thumbObserver = 'IntersectionObserver' in window
    ? new IntersectionObserver(onThumbsSeen, { rootMargin: '200px 0px' }) : null;

  function cachedPicture(key) {
    const blob = thumbs.cache.get(key);
    if (blob) {
      thumbs.cache.delete(key);
      thumbs.cache.set(key, blob);
    }
    return blob;
  }

  function rememberPicture(key, blob) {
    thumbs.cache.set(key, blob);
    thumbs.cacheBytes += blob.size;
    for (const [oldKey, old] of thumbs.cache) {
      if (thumbs.cacheBytes <= CACHE_BYTES) break;
      thumbs.cache.delete(oldKey);
      thumbs.cacheBytes -= old.size;
    }
  }

  // A picture of `path` at `size` pixels on its long side, or null. A 404 says the computer
  // makes no pictures at all, so no more are asked for in this folder.
  async function fetchPicture(path, size) {
    const key = size + ' ' + path;
    const have = cachedPicture(key);
    if (have) return have;
    if (!thumbs.on || thumbs.failed.has(key)) return null;
    let response;
    try {
      response = await fetch('/api/thumb?path=' + encode(path) + '&size=' + size,
        { headers: { ...PAGE_HEADER, 'x-transfer-token': token || '' } });
    } catch (error) {
      return null;
    }
    const type = (response.headers.get('content-type') || '').split(';')[0].trim();
    if (response.status === 404) {
      thumbs.on = false;
      return null;
    }
    if (!response.ok || !/^image\/(png|jpeg|webp)$/.test(type)) {
      // A busy computer may make it later; a file it cannot read never.
      if (response.status < 500) thumbs.failed.add(key);
      return null;
    }
    let blob;
    try {
      blob = await response.blob();
    } catch (error) {
      return null;
    }
    rememberPicture(key, blob);
    return blob;
  }

  function watchThumb(holder, path) {
    if (!thumbObserver || !thumbs.on) return;
    thumbs.slots.set(holder, { holder, path, state: 'idle', url: '', inView: false });
    thumbObserver.observe(holder);
  }

  function onThumbsSeen(records) {
    for (const record of records) {
      const slot = thumbs.slots.get(record.target);
      if (!slot) continue;
      slot.inView = record.isIntersecting;
      if (record.isIntersecting) wantThumb(slot);
      else dropThumb(slot);
    }
    pumpThumbs();
  }

  function wantThumb(slot) {
    if (slot.state !== 'idle' || !thumbs.on) return;
    const blob = cachedPicture(THUMB_SIZE + ' ' + slot.path);
    if (blob) return showThumb(slot, blob);
    if (thumbs.failed.has(THUMB_SIZE + ' ' + slot.path)) return;
    slot.state = 'queued';
    thumbs.queue.push(slot);
  }

  // One on its way goes on into the cache: the computer has done the work already.
  function dropThumb(slot) {
    if (slot.state === 'queued') {
      thumbs.queue.splice(thumbs.queue.indexOf(slot), 1);
      slot.state = 'idle';
    } else if (slot.state === 'shown') {
      URL.revokeObjectURL(slot.url);
      slot.url = '';
      slot.holder.replaceChildren(icon('photo'));
      slot.holder.classList.remove('thumbed');
      slot.state = 'idle';
    }
  }

  function pumpThumbs() {
    while (thumbs.on && thumbs.running < THUMB_PARALLEL && thumbs.queue.length > 0) {
      const slot = thumbs.queue.shift();
      slot.state = 'loading';
      thumbs.running += 1;
      fetchPicture(slot.path, THUMB_SIZE).then((blob) => {
        thumbs.running -= 1;
        if (slot.state === 'loading') {
          slot.state = 'idle';
          if (blob && slot.inView) showThumb(slot, blob);
        }
        pumpThumbs();
      });
    }
    if (!thumbs.on) {
      for (const slot of thumbs.queue) slot.state = 'idle';
      thumbs.queue.length = 0;
    }
  }

  function showThumb(slot, blob) {
    const picture = element('img', 'thumb');
    picture.alt = '';
    picture.decoding = 'async';
    slot.url = URL.createObjectURL(blob);
    picture.src = slot.url;
    picture.addEventListener('error', () => {
      thumbs.failed.add(THUMB_SIZE + ' ' + slot.path);
      dropThumb(slot);
    });
    slot.holder.replaceChildren(picture);
    slot.holder.classList.add('thumbed');
    slot.state = 'shown';
  }

  function forgetThumbs() {
    if (thumbObserver) thumbObserver.disconnect();
    for (const slot of thumbs.slots.values()) {
      if (slot.url) URL.revokeObjectURL(slot.url);
      slot.state = 'gone';
    }
    thumbs.slots.clear();
    thumbs.queue.length = 0;
  }

  // ---- the folder as shown ----
  function sorted(rows) {
    if (sort === 'name') return rows;  // the computer's own order
    const key = sort === 'date' ? (row) => row.modified || 0 : (row) => (row.dir ? 0 : row.size);
    return rows.map((row, i) => [row, i])
      .sort(([a, i], [b, j]) => (b.dir - a.dir) || (key(b) - key(a)) || (i - j))
      .map(([row]) => row);
  }

  // What the list shows: the folder, narrowed by the search box at once, or a search's results.
  function shownRows() {
    if (found) return sorted(found.rows);
    const rows = sorted(listed).map((entry) => ({ ...entry, path: joined(currentPath, entry.name) }));
    const query = fold($('search').value.trim());
    return query ? rows.filter((row) => fold(row.name).includes(query)) : rows;
  }

  function viewable(row) {
    const kind = kindOf(row);
    return kind === 'video' || (kind === 'photo' && (thumbs.on || SHOWN.has(extensionOf(row.name))));
  }

  function entryRow(row, rows) {
    const item = element('li');
    const button = element('button', 'entry');
    button.type = 'button';
    button.dataset.name = row.name;
    const kind = kindOf(row);
    const holder = element('span', 'icon ' + kind);
    holder.append(icon(kind));
    button.append(holder);
    const what = element('span', 'what');
    what.append(nameElement('span', 'name', row.name));
    // Each part on its own, so that a tile too narrow for all of them drops the date.
    const meta = element('span', 'meta');
    const parts = [];
    if (found) parts.push(['where', row.folder ? 'in ' + row.folder : 'in the shared folder']);
    if (!row.dir) parts.push(['size', formatBytes(row.size)]);
    if (row.modified) parts.push(['when', formatWhen(row.modified)]);
    for (const [className, text] of parts) meta.append(element('span', className, text));
    what.append(meta);
    button.append(what);
    if (selecting) button.setAttribute('aria-pressed', String(selected.has(row.name)));
    button.addEventListener('click', () => {
      if (selecting) {
        if (!selected.delete(row.name)) selected.add(row.name);
        button.setAttribute('aria-pressed', String(selected.has(row.name)));
        return showSelection();
      }
      if (row.dir) return go(row.path);
      if (!viewable(row)) return download(row.path);
      const media = rows.filter(viewable);
      return openViewer(media, media.indexOf(row), button);
    });
    item.append(button);
    if (kind === 'photo') watchThumb(holder, row.path);
    return item;
  }

  function render() {
    forgetThumbs();
    const rows = shownRows();
    const entries = $('entries');
    entries.className = view;
    entries.replaceChildren(...rows.map((row) => entryRow(row, rows)));
    pumpThumbs();
    let message = '';
    if (found) {
      message = found.message;
    } else if (listed.length === 0) {
      message = 'This folder is empty.';
    } else if (rows.length === 0) {
      message = 'Nothing here is named like “' + $('search').value.trim() +
        '”. Press Enter to search every folder.';
    }
    setMessage('list-message', message);
    showSelection();
  }

  function setView(next) {
    view = next;
    localStorage.setItem(VIEW, view);
    $('as-list').setAttribute('aria-pressed', String(view === 'list'));
    $('as-grid').setAttribute('aria-pressed', String(view === 'grid'));
    render();
  }

  // `refresh`: the same folder listed again (the computer back, an upload done): what the user
  // typed, chose or searched for stays.
  async function list(path, refresh) {
    if (!refresh || path !== currentPath) {
      found = null;
      $('search').value = '';
      selecting = false;
      selected.clear();
    }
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
    forgetThumbs();
    listed = [];
    $('entries').replaceChildren();
    if (answer.status === 401) return forgotten();
    if (answer.status !== 200) {
      showSelection();
      setMessage('list-message', "Couldn't open this folder. " + (answer.body.error || 'Something went wrong.'), true);
      return;
    }
    listed = answer.body.entries || [];
    thumbs.on = true;  // asked again in each folder: a computer may have been updated since
    render();
    checkZip();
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
    save(fileAddress(path, answer.body.ticket));
  }

  // ---- a folder as one ZIP ----
  // How a ZIP is asked for, all in these two: a ticket for the folder marked for a ZIP, then
  // the archive by that ticket, naming the chosen entries of the folder (none: all of it).
  function zipTicket(folder) {
    return call('POST', '/api/ticket?path=' + encode(folder) + '&zip=1', true, 10000);
  }

  function zipAddress(folder, ticket, names) {
    return '/api/zip?path=' + encode(folder) + '&ticket=' + encode(ticket) +
      names.map((name) => '&item=' + encode(name)).join('');
  }

  // The computer reads a request's head up to 16 KiB.
  const ADDRESS_LIMIT = 12000;

  // Asked once, without a ticket or a token, so that nothing is made: a computer without ZIPs
  // does not know the address at all.
  async function checkZip() {
    if (zipOn !== null) return;
    const answer = await call('HEAD', '/api/zip?path=', false, 8000);
    if (answer.status === 0 || zipOn !== null) return;
    zipOn = answer.status !== 404;
    showSelection();
  }

  async function downloadZip(folder, names) {
    const chosen = names.length === listed.length ? [] : names;
    if (zipAddress(folder, '0'.repeat(32), chosen).length > ADDRESS_LIMIT) {
      setMessage('list-message', 'Too many items for one download. Choose fewer, or download the whole folder.', true);
      return;
    }
    const answer = await zipTicket(folder);
    if (answer.status === 0) return goneAway();
    if (offline) retry();
    if (answer.status === 401) return forgotten();
    if (answer.status !== 200 || !answer.body.ticket) {
      setMessage('list-message', "Couldn't download the ZIP. " + (answer.body.error || 'Something went wrong.'), true);
      return;
    }
    save(zipAddress(folder, answer.body.ticket, chosen));
    if (selecting) endSelection();
  }

  function showSelection() {
    const can = zipOn === true && !found && listed.length > 0;
    if (!can && selecting) {
      selecting = false;
      selected.clear();
    }
    $('select').hidden = !can;
    $('zip-folder').hidden = !can;
    $('select').setAttribute('aria-pressed', String(selecting));
    $('selection').hidden = !selecting;
    document.documentElement.classList.toggle('selecting', selecting);
    const count = selected.size;
    $('zip-selected').textContent = 'Download ' + count + (count === 1 ? ' item' : ' items');
    $('zip-selected').disabled = count === 0;
  }

  function endSelection() {
    selecting = false;
    selected.clear();
    render();
  }

  // ---- search ----
  // Every file of the shared folder, as the last search read it: typing on after Enter narrows
  // the same files at once, and a search soon after reads them again only if they are old.
  let tree = null;
  const TREE_FRESH_MS = 30000;
  const MOST_RESULTS = 500;

  async function searchEverywhere() {
    const query = $('search').value.trim();
    if (!query) return leaveSearch();
    const path = currentPath;
    if (!tree || Date.now() - tree.at > TREE_FRESH_MS) {
      setMessage('list-message', 'Searching every folder…');
      const answer = await call('GET', '/api/tree?path=', true);
      if (path !== currentPath) return;
      if (answer.status === 0) {
        setMessage('list-message', '');
        return goneAway();
      }
      if (answer.status === 401) return forgotten();
      if (answer.status !== 200) {
        setMessage('list-message', "Couldn't search. " + (answer.body.error || 'Something went wrong.'), true);
        return;
      }
      tree = {
        at: Date.now(),
        truncated: Boolean(answer.body.truncated),
        files: (answer.body.files || []).map((file) => {
          const slash = file.path.lastIndexOf('/');
          const name = file.path.slice(slash + 1);
          return { name, folded: fold(name), path: file.path, size: file.size, dir: false,
            folder: slash < 0 ? '' : file.path.slice(0, slash) };
        }),
      };
    }
    // Back (the phone's button too) returns from the results to the folder.
    if (!found) history.pushState({ path, search: true }, '', location.href);
    matchEverywhere();
  }

  function matchEverywhere() {
    const text = $('search').value.trim();
    const query = fold(text);
    const rows = [];
    let count = 0;
    for (const file of tree.files) {
      if (!file.folded.includes(query)) continue;
      count += 1;
      if (rows.length < MOST_RESULTS) rows.push(file);
    }
    let message = count === 0 ? 'No file in any folder is named like “' + text + '”.'
      : (count === 1 ? '1 file' : count.toLocaleString() + ' files') + ' named like “' + text +
        '” in every folder' + (count > rows.length ? ', the first ' + rows.length + ' shown.' : '.');
    if (tree.truncated) message += ' Only the first ' + tree.files.length.toLocaleString() + ' files were searched.';
    found = { rows, message };
    render();
  }

  function leaveSearch() {
    if (history.state && history.state.search) return history.back();  // popstate shows the folder
    found = null;
    render();
  }

  // ---- viewer ----
  // A photo full-screen: the computer's large picture of it first (quick to fetch), the file
  // itself once the user zooms in. Only the photo shown and its neighbours hold memory.
  const viewer = {
    open: false, items: [], index: 0, returnTo: null, urls: new Map(), fetchingOriginal: '',
    scale: 1, x: 0, y: 0, videoRetries: 0,
  };

  function openViewer(items, index, from) {
    viewer.items = items;
    viewer.returnTo = from;
    viewer.open = true;
    $('viewer').hidden = false;
    document.querySelector('header').inert = true;
    document.querySelector('main').inert = true;
    document.body.classList.add('viewing');
    // Back (the phone's button too) closes the viewer rather than leaving the folder.
    history.pushState({ ...(history.state || {}), path: currentPath, viewer: true }, '', location.href);
    showItem(index);
    $('viewer-close').focus();
  }

  function closeViewer() {
    if (!viewer.open) return;
    viewer.open = false;
    $('viewer').hidden = true;
    document.querySelector('header').inert = false;
    document.querySelector('main').inert = false;
    document.body.classList.remove('viewing');
    stopVideo();
    $('viewer-image').removeAttribute('src');
    for (const { url } of viewer.urls.values()) URL.revokeObjectURL(url);
    viewer.urls.clear();
    if (viewer.returnTo && viewer.returnTo.isConnected) viewer.returnTo.focus();
  }

  function leaveViewer() {
    if (history.state && history.state.viewer) history.back();  // popstate closes it
    else closeViewer();
  }

  function stopVideo() {
    const video = $('viewer-video');
    video.pause();
    if (video.hasAttribute('src')) {
      video.removeAttribute('src');
      video.load();  // lets go of the connection
    }
    video.hidden = true;
  }

  function keepUrl(path, blob, original) {
    const old = viewer.urls.get(path);
    if (old) URL.revokeObjectURL(old.url);
    const url = URL.createObjectURL(blob);
    viewer.urls.set(path, { url, original });
    return url;
  }

  function forgetFarUrls() {
    const near = new Set([-1, 0, 1].map((d) => viewer.items[viewer.index + d])
      .filter(Boolean).map((item) => item.path));
    for (const [path, { url }] of viewer.urls) {
      if (near.has(path)) continue;
      URL.revokeObjectURL(url);
      viewer.urls.delete(path);
    }
  }

  function showPicture(item, url) {
    if (!viewer.open || viewer.items[viewer.index] !== item) return;
    const image = $('viewer-image');
    image.src = url;
    image.hidden = false;
    setMessage('viewer-message', '');
  }

  async function showItem(index) {
    viewer.index = index;
    const item = viewer.items[index];
    resetZoom();
    $('viewer-name').replaceChildren(nameElement('span', '', item.name));
    $('viewer-count').textContent = viewer.items.length > 1 ? (index + 1) + ' of ' + viewer.items.length : '';
    $('viewer-prev').hidden = index === 0;
    $('viewer-next').hidden = index === viewer.items.length - 1;
    if (document.activeElement && document.activeElement.hidden) $('viewer-close').focus();
    const image = $('viewer-image');
    image.hidden = true;
    image.removeAttribute('src');
    image.alt = item.name;
    stopVideo();
    forgetFarUrls();
    setMessage('viewer-message', '');
    if (kindOf(item) === 'video') {
      $('viewer-zoom').hidden = true;
      viewer.videoRetries = 0;
      await playVideo(item, 0);
    } else {
      $('viewer-zoom').hidden = false;
      const have = viewer.urls.get(item.path);
      if (have) {
        showPicture(item, have.url);
      } else {
        setMessage('viewer-message', 'Loading…');
        const blob = await fetchPicture(item.path, VIEW_SIZE);
        if (viewer.items[viewer.index] !== item || !viewer.open) return;
        if (blob) {
          showPicture(item, keepUrl(item.path, blob, false));
        } else if (SHOWN.has(extensionOf(item.name))) {
          await loadOriginal(item);
        } else {
          setMessage('viewer-message', "This photo can't be shown here. Download it to open it.");
        }
      }
    }
    // The neighbours' pictures are fetched meanwhile, so a swipe shows the next one at once.
    for (const near of [viewer.items[index + 1], viewer.items[index - 1]]) {
      if (near && kindOf(near) === 'photo' && !viewer.urls.has(near.path)) {
        fetchPicture(near.path, VIEW_SIZE);
      }
    }
  }

  async function loadOriginal(item) {
    const have = viewer.urls.get(item.path);
    if ((have && have.original) || !SHOWN.has(extensionOf(item.name)) ||
        viewer.fetchingOriginal === item.path) return;
    viewer.fetchingOriginal = item.path;
    let blob = null;
    const answer = await call('POST', '/api/ticket?path=' + encode(item.path), true, 10000);
    if (answer.status === 200 && answer.body.ticket) {
      try {
        const response = await fetch(fileAddress(item.path, answer.body.ticket), { cache: 'no-store' });
        if (response.ok) blob = await response.blob();
      } catch (error) {
        blob = null;
      }
    }
    if (viewer.fetchingOriginal === item.path) viewer.fetchingOriginal = '';
    if (!viewer.open || !viewer.items.includes(item)) return;
    if (blob) {
      showPicture(item, keepUrl(item.path, blob, true));
    } else if (!viewer.urls.has(item.path) && viewer.items[viewer.index] === item) {
      setMessage('viewer-message', answer.status === 0 ? unreachable
        : "Couldn't load this photo. " + (answer.body.error || ''), true);
    }
  }

  // Played from the file's ticket, so that seeking asks for ranges of it; a ticket that lapsed
  // while the video sat paused is taken again and the video goes on where it was.
  async function playVideo(item, at) {
    const answer = await call('POST', '/api/ticket?path=' + encode(item.path), true, 10000);
    if (!viewer.open || viewer.items[viewer.index] !== item) return;
    if (answer.status !== 200 || !answer.body.ticket) {
      setMessage('viewer-message', answer.status === 0 ? unreachable
        : "Couldn't play this video. " + (answer.body.error || ''), true);
      return;
    }
    const video = $('viewer-video');
    video.hidden = false;
    video.src = fileAddress(item.path, answer.body.ticket);
    if (at > 0) video.currentTime = at;
  }

  function step(delta) {
    const next = viewer.index + delta;
    if (next < 0 || next >= viewer.items.length) return resetZoom();
    showItem(next);
  }

  // ---- zoom and swipes ----
  const ZOOMED = 2.5;
  const MOST_ZOOM = 6;

  function applyZoom() {
    const image = $('viewer-image');
    image.style.transform = viewer.scale === 1 && viewer.x === 0 ? ''
      : 'translate(' + viewer.x + 'px, ' + viewer.y + 'px) scale(' + viewer.scale + ')';
    $('viewer-zoom').setAttribute('aria-pressed', String(viewer.scale > 1));
    $('viewer').classList.toggle('zoomed', viewer.scale > 1);
    if (viewer.scale > 1) loadOriginal(viewer.items[viewer.index]);
  }

  function resetZoom() {
    viewer.scale = 1;
    viewer.x = 0;
    viewer.y = 0;
    applyZoom();
  }

  // Keeps the point of the picture under (clientX, clientY) where it is.
  function zoomTo(scale, clientX, clientY) {
    const stage = $('viewer-stage').getBoundingClientRect();
    const px = clientX - (stage.left + stage.width / 2);
    const py = clientY - (stage.top + stage.height / 2);
    const next = Math.min(MOST_ZOOM, Math.max(1, scale));
    if (next === 1) return resetZoom();
    viewer.x = px - (px - viewer.x) * next / viewer.scale;
    viewer.y = py - (py - viewer.y) * next / viewer.scale;
    viewer.scale = next;
    applyZoom();
  }

  function zoomButton() {
    const stage = $('viewer-stage').getBoundingClientRect();
    const cx = stage.left + stage.width / 2;
    const cy = stage.top + stage.height / 2;
    if (viewer.scale > 1) resetZoom();
    else zoomTo(ZOOMED, cx, cy);
  }

  const pointers = new Map();
  let gesture = null;
  let lastTap = { at: 0, x: 0, y: 0 };

  function startGesture() {
    const points = Array.from(pointers.values());
    if (points.length >= 2) {
      const [a, b] = points;
      return { pinch: true, distance: Math.hypot(a.x - b.x, a.y - b.y) || 1, scale: viewer.scale, moved: true };
    }
    const [p] = points;
    return { pinch: false, startX: p.x, startY: p.y, x: viewer.x, y: viewer.y, moved: false };
  }

  function onPointerDown(event) {
    if (event.target.closest('video') || event.button > 0) return;
    event.currentTarget.setPointerCapture(event.pointerId);
    pointers.set(event.pointerId, { x: event.clientX, y: event.clientY });
    gesture = startGesture();
  }

  function onPointerMove(event) {
    if (!pointers.has(event.pointerId) || !gesture) return;
    pointers.set(event.pointerId, { x: event.clientX, y: event.clientY });
    if (gesture.pinch) {
      const [a, b] = Array.from(pointers.values());
      zoomTo(gesture.scale * Math.hypot(a.x - b.x, a.y - b.y) / gesture.distance,
        (a.x + b.x) / 2, (a.y + b.y) / 2);
      return;
    }
    const dx = event.clientX - gesture.startX;
    const dy = event.clientY - gesture.startY;
    if (Math.abs(dx) > 8 || Math.abs(dy) > 8) gesture.moved = true;
    if (viewer.scale > 1) {
      viewer.x = gesture.x + dx;
      viewer.y = gesture.y + dy;
      applyZoom();
    } else if (gesture.moved) {
      $('viewer-image').style.transform = 'translateX(' + dx + 'px)';  // follows the finger
    }
  }

  function onPointerUp(event) {
    if (!pointers.has(event.pointerId)) return;
    pointers.delete(event.pointerId);
    const ended = gesture;
    if (pointers.size > 0) {
      gesture = startGesture();  // a pinch ended with one finger left: it pans on
      return;
    }
    gesture = null;
    if (!ended || ended.pinch || event.type === 'pointercancel') return applyZoom();
    const dx = event.clientX - ended.startX;
    const dy = event.clientY - ended.startY;
    if (viewer.scale === 1 && Math.abs(dx) > 50 && Math.abs(dx) > Math.abs(dy)) {
      return step(dx < 0 ? 1 : -1);
    }
    applyZoom();
    if (ended.moved) return;
    const now = Date.now();
    if (now - lastTap.at < 350 && Math.hypot(event.clientX - lastTap.x, event.clientY - lastTap.y) < 40) {
      lastTap.at = 0;
      if (viewer.scale > 1) resetZoom();
      else zoomTo(ZOOMED, event.clientX, event.clientY);
    } else {
      lastTap = { at: now, x: event.clientX, y: event.clientY };
    }
  }

  function onViewerKey(event) {
    if (!viewer.open) return;
    if (event.key === 'Escape') {
      event.preventDefault();
      leaveViewer();
    } else if ((event.key === 'ArrowRight' || event.key === 'ArrowLeft') &&
               event.target.tagName !== 'VIDEO') {
      event.preventDefault();
      step(event.key === 'ArrowRight' ? 1 : -1);
    } else if (event.key === 'Tab') {
      // The page behind is out of reach: focus goes round the viewer's own controls.
      const controls = Array.from($('viewer').querySelectorAll('button, video'))
        .filter((node) => !node.hidden && !node.disabled);
      if (controls.length === 0) return;
      const first = controls[0];
      const last = controls[controls.length - 1];
      if (event.shiftKey && document.activeElement === first) {
        event.preventDefault();
        last.focus();
      } else if (!event.shiftKey && document.activeElement === last) {
        event.preventDefault();
        first.focus();
      }
    }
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
    if (!$('browse').hidden) list(currentPath, true);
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
      for (const [name, value] of Object.entries(PAGE_HEADER)) xhr.setRequestHeader(name, value);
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
    list(currentPath, true);
  }

  // ---- start ----
  function startBrowsingControls() {
    $('toolbar').addEventListener('submit', (event) => {
      event.preventDefault();
      $('search').blur();  // the phone's keyboard goes away and the results show
      searchEverywhere();
    });
    $('search').addEventListener('input', () => {
      if (!found) return render();
      if (!$('search').value.trim()) return leaveSearch();
      matchEverywhere();
    });
    $('sort').value = sort;
    $('sort').addEventListener('change', () => {
      sort = $('sort').value;
      localStorage.setItem(SORT, sort);
      render();
    });
    $('as-list').append(icon('list'));
    $('as-grid').append(icon('grid'));
    $('as-list').setAttribute('aria-pressed', String(view === 'list'));
    $('as-grid').setAttribute('aria-pressed', String(view === 'grid'));
    $('as-list').addEventListener('click', () => setView('list'));
    $('as-grid').addEventListener('click', () => setView('grid'));
    $('select').addEventListener('click', () => {
      if (selecting) return endSelection();
      selecting = true;
      render();
    });
    $('select-done').addEventListener('click', endSelection);
    $('select-all').addEventListener('click', () => {
      for (const row of shownRows()) selected.add(row.name);
      render();
    });
    $('zip-selected').addEventListener('click', () => downloadZip(currentPath, Array.from(selected)));
    $('zip-folder').addEventListener('click', () => downloadZip(currentPath, []));
  }

  function startViewer() {
    $('viewer-close').append(icon('close'));
    $('select-done').append(icon('close'));
    $('viewer-zoom').append(icon('zoom'));
    $('viewer-prev').append(icon('previous'));
    $('viewer-next').append(icon('next'));
    $('viewer-close').addEventListener('click', leaveViewer);
    $('viewer-prev').addEventListener('click', () => step(-1));
    $('viewer-next').addEventListener('click', () => step(1));
    $('viewer-zoom').addEventListener('click', zoomButton);
    $('viewer-download').addEventListener('click', () => download(viewer.items[viewer.index].path));
    const stage = $('viewer-stage');
    stage.addEventListener('pointerdown', onPointerDown);
    stage.addEventListener('pointermove', onPointerMove);
    stage.addEventListener('pointerup', onPointerUp);
    stage.addEventListener('pointercancel', onPointerUp);
    $('viewer-video').addEventListener('error', () => {
      const item = viewer.items[viewer.index];
      const video = $('viewer-video');
      if (!viewer.open || !item || kindOf(item) !== 'video' || !video.hasAttribute('src')) return;
      if (viewer.videoRetries >= 1) {
        return setMessage('viewer-message', "This video can't be played here. Download it to open it.", true);
      }
      viewer.videoRetries += 1;
      playVideo(item, video.currentTime);
    });
    document.addEventListener('keydown', onViewerKey);
  }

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
      if ($('browse').hidden || location.hash.startsWith('#code=')) return;
      const state = history.state || {};
      const same = pathFromLocation() === currentPath;
      if (viewer.open && !state.viewer) {
        closeViewer();
        if (same) return;
      }
      if (found && !state.search && same) {
        found = null;
        $('search').value = '';
        return render();
      }
      // Forward into a viewer or results already closed: the folder stays as it is.
      if (same && (state.viewer || state.search)) return;
      list(pathFromLocation());
    });
    startBrowsingControls();
    startViewer();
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
