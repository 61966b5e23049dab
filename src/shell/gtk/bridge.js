window.__LMV__ = { shell: true };
// Dropped files. This web view gives the page's drop event no File objects for files dropped
// from the desktop (only a sanitised link), and other versions give Files without their local
// path. The shell sees the native drop first and tells the page the local files being dragged;
// at the drop each of them reaches the page as a File with its `path`, as the platform's web view
// gives a dropped file its local path. Its bytes, when the page reads them, come from the core.
(() => {
  let dragged = [];
  window.__LMV__.droppedFiles = (list) => {
    dragged = Array.isArray(list) ? list : [];
  };
  const readThroughCore = async (path) => {
    const r = await fetch('ipc://localhost/' + encodeURIComponent('plugin:fs|read_file'), {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ path }),
    });
    const body = await r.json();
    if (!r.ok) throw new Error(typeof body === 'string' ? body : 'read_file failed');
    return Uint8Array.from(body);
  };
  const withPath = (file, path) => {
    try {
      Object.defineProperty(file, 'path', { value: path, enumerable: true, configurable: true });
    } catch (e) {
      /* a file that cannot take the property keeps the byte road */
    }
    return file;
  };
  const standIn = (d) => {
    const file = new File([], d.name, { lastModified: Date.now() });
    Object.defineProperty(file, 'size', { value: d.size, enumerable: true, configurable: true });
    const bytes = () => readThroughCore(d.path);
    Object.defineProperty(file, 'arrayBuffer', { value: async () => (await bytes()).buffer, configurable: true });
    Object.defineProperty(file, 'bytes', { value: bytes, configurable: true });
    Object.defineProperty(file, 'text', {
      value: async () => new TextDecoder().decode(await bytes()),
      configurable: true,
    });
    return withPath(file, d.path);
  };
  window.addEventListener(
    'drop',
    (event) => {
      const dt = event.dataTransfer;
      const list = dragged;
      dragged = [];
      if (!dt || !list.length) return;
      const own = Array.from(dt.files || []);
      if (own.length) {
        const left = list.slice();
        for (const file of own) {
          const i = left.findIndex((d) => d.name === file.name && d.size === file.size);
          if (i < 0) continue;
          withPath(file, left[i].path);
          left.splice(i, 1);
        }
        return;
      }
      const files = list.map(standIn);
      files.item = (i) => files[i] || null;
      try {
        Object.defineProperty(dt, 'files', { value: files, configurable: true });
      } catch (e) {
        /* the drop goes on without the files */
      }
    },
    true,
  );
})();
