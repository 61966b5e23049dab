window.__LMV__ = { shell: true };
