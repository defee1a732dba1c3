// The page: reads the chosen or dropped photos, shows what each holds,
// offers its clean copy and a zip of them all. Nothing is sent anywhere;
// the engine runs in this page (velmora-scrub-page.js).
(function () {
  'use strict';
  const engine = globalThis.VelmoraScrub;
  const $ = (id) => document.getElementById(id);
  const KIND_TITLES = {
    position: 'Position',
    place: 'Places',
    device: 'Device',
    serial: 'Serial numbers and owner',
    unverified: 'Unread metadata (may hold any of these)',
  };
  let copies = [];
  let urls = [];

  function element(tag, attributes = {}, ...children) {
    const node = document.createElement(tag);
    for (const [key, value] of Object.entries(attributes)) {
      if (key === 'text') node.textContent = value;
      else node.setAttribute(key, value);
    }
    node.append(...children);
    return node;
  }

  function options() {
    return {
      mode: document.querySelector('input[name=mode]:checked').value,
      dropOrientation: $('drop-orientation').checked,
    };
  }

  function cleanName(name) {
    const dot = name.lastIndexOf('.');
    return dot > 0 ? `${name.slice(0, dot)}-clean${name.slice(dot)}` : `${name}-clean`;
  }

  function describe(finding) {
    return finding.value ? `${finding.value} (${finding.where})` : finding.where;
  }

  function coordinates(report) {
    if (typeof report?.gps_lat !== 'number' || typeof report?.gps_lon !== 'number') return null;
    const lat = `${Math.abs(report.gps_lat).toFixed(6)}° ${report.gps_lat < 0 ? 'S' : 'N'}`;
    const lon = `${Math.abs(report.gps_lon).toFixed(6)}° ${report.gps_lon < 0 ? 'W' : 'E'}`;
    const alt = typeof report.gps_alt === 'number' ? `, ${report.gps_alt} m` : '';
    return `${lat}, ${lon}${alt}`;
  }

  // What the photo holds, by kind: the position as coordinates when the
  // EXIF gives them, then every finding's value and place.
  function holdings(findings, report) {
    const list = element('dl', { class: 'holds' });
    const byKind = new Map();
    for (const finding of findings) {
      if (!byKind.has(finding.kind)) byKind.set(finding.kind, []);
      byKind.get(finding.kind).push(finding);
    }
    const position = coordinates(report);
    if (position && !byKind.has('position')) byKind.set('position', []);
    for (const kind of Object.keys(KIND_TITLES)) {
      if (!byKind.has(kind)) continue;
      list.append(element('dt', { text: KIND_TITLES[kind] }));
      if (kind === 'position' && position) list.append(element('dd', { class: 'coordinates', text: position }));
      if (kind === 'device' && (report?.make || report?.model))
        list.append(element('dd', { text: [report.make, report.model].filter(Boolean).join(' ') }));
      for (const finding of byKind.get(kind)) list.append(element('dd', { text: describe(finding) }));
    }
    return list;
  }

  function findingsTable(findings) {
    const table = element('table', { class: 'findings' });
    table.append(element('caption', { text: 'Every finding, in the order of the file' }));
    const head = element('tr');
    for (const title of ['Kind', 'Where', 'Offset', 'Value']) head.append(element('th', { scope: 'col', text: title }));
    table.append(element('thead', {}, head));
    const body = element('tbody');
    for (const finding of findings) {
      const row = element('tr', { 'data-finding': '' });
      for (const cell of [finding.kind, finding.where, String(finding.offset), finding.value])
        row.append(element('td', { text: cell }));
      body.append(row);
    }
    table.append(body);
    return table;
  }

  const key = (finding) => `${finding.kind}\u0000${finding.where}\u0000${finding.value}`;

  async function show(item, name, bytes, type) {
    const findings = await engine.check(bytes);
    const report = await engine.read(bytes).catch(() => null);
    const copy = await engine.scrub(bytes, options());
    const left = await engine.check(copy);
    const kept = new Set(left.map(key));
    const removed = findings.filter((finding) => !kept.has(key(finding)));

    item.append(findings.length ? holdings(findings, report) : element('p', { class: 'clean', text: 'It holds no position, place, device or serial number.' }));
    const said = removed.length
      ? `The clean copy goes without: ${removed.map(describe).join('; ')}.`
      : 'The clean copy goes without its metadata blocks; there was nothing found to remove.';
    item.append(element('p', { class: 'removed', text: said }));
    if (left.length) item.append(element('p', { class: 'left', text: `It still holds: ${left.map(describe).join('; ')}.` }));
    const url = URL.createObjectURL(new Blob([copy], { type: type || 'application/octet-stream' }));
    urls.push(url);
    item.append(element('p', {}, element('a', { href: url, download: cleanName(name.split('/').pop()), class: 'download', text: `Download the clean copy of ${name}` })));
    if (findings.length) item.append(element('details', {}, element('summary', { text: 'Details' }), findingsTable(findings)));
    copies.push({ name, bytes: copy });
  }

  async function handle(entries) {
    for (const url of urls) URL.revokeObjectURL(url);
    urls = [];
    copies = [];
    $('results').replaceChildren();
    $('download-all').disabled = true;
    let failed = 0;
    for (const [index, { name, file }] of entries.entries()) {
      $('status').textContent = `Reading ${index + 1} of ${entries.length}: ${name}`;
      const item = element('li', { 'data-name': name }, element('h3', { text: name }));
      $('results').append(item);
      try {
        await show(item, name, new Uint8Array(await file.arrayBuffer()), file.type);
        item.setAttribute('data-state', 'done');
      } catch (error) {
        failed++;
        const code = error && error.code !== undefined ? ` (error ${error.code})` : '';
        item.append(element('p', { class: 'error', role: 'alert', text: `This file cannot be read: ${error.message}${code}.` }));
        item.setAttribute('data-state', 'error');
      }
    }
    $('download-all').disabled = copies.length === 0;
    $('status').textContent = `Done: ${copies.length} clean ${copies.length === 1 ? 'copy' : 'copies'}` +
      (failed ? `, ${failed} ${failed === 1 ? 'file' : 'files'} not read.` : '.');
    document.body.setAttribute('data-ready', String(Date.now()));
  }

  function chosen(input) {
    const files = [...input.files].map((file) => ({ name: file.webkitRelativePath || file.name, file }));
    input.value = '';
    handle(files);
  }

  // A dropped folder is walked whole; its files keep their paths below it.
  async function dropped(items) {
    const found = [];
    const visit = async (entry, path) => {
      if (entry.isFile) {
        const file = await new Promise((resolve, reject) => entry.file(resolve, reject));
        found.push({ name: path + entry.name, file });
      } else if (entry.isDirectory) {
        const reader = entry.createReader();
        for (;;) {
          const batch = await new Promise((resolve, reject) => reader.readEntries(resolve, reject));
          if (!batch.length) break;
          for (const child of batch) await visit(child, `${path}${entry.name}/`);
        }
      }
    };
    // The items are the drop event's only while it runs: each becomes an
    // entry to walk or, where the browser gives none, its file, at once.
    const taken = [...items]
      .filter((item) => item.kind === 'file')
      .map((item) => (item.webkitGetAsEntry && item.webkitGetAsEntry()) || item.getAsFile())
      .filter(Boolean);
    for (const one of taken) {
      if (one instanceof File) found.push({ name: one.name, file: one });
      else await visit(one, '');
    }
    handle(found);
  }

  function downloadAll() {
    const name = 'clean-copies.zip';
    const blob = new Blob(globalThis.VelmoraZip.zipStored(copies), { type: 'application/zip' });
    const url = URL.createObjectURL(blob);
    urls.push(url);
    const link = element('a', { href: url, download: name });
    document.body.append(link);
    link.click();
    link.remove();
  }

  $('files').addEventListener('change', (event) => chosen(event.target));
  $('folder').addEventListener('change', (event) => chosen(event.target));
  $('download-all').addEventListener('click', downloadAll);
  const drop = $('drop');
  drop.addEventListener('dragover', (event) => {
    event.preventDefault();
    drop.classList.add('over');
  });
  drop.addEventListener('dragleave', () => drop.classList.remove('over'));
  drop.addEventListener('drop', (event) => {
    event.preventDefault();
    drop.classList.remove('over');
    if (event.dataTransfer.items && event.dataTransfer.items.length) dropped(event.dataTransfer.items);
    else handle([...event.dataTransfer.files].map((file) => ({ name: file.name, file })));
  });
  if (!engine) $('status').textContent = 'The engine did not load: velmora-scrub-page.js is missing beside this page.';
  document.body.setAttribute('data-loaded', 'true');
})();
