// The FIRMS key box of the Severe tab: the masked field that stores the user's MAP_KEY and the
// button that opens the key sign-up page in the system browser.

// ctx: { doc, secrets, openUrl, endpoints(), render(), refreshFires() }
export function createFirmsKeyBox(ctx) {
  return function firmsKeyBox() {
    const { doc } = ctx;
    const make = (tag, props = {}, text) => {
      const n = doc.createElement(tag);
      for (const [k, v] of Object.entries(props)) {
        if (k === 'className') n.className = v;
        else n.setAttribute(k, v);
      }
      if (text !== undefined) n.textContent = text;
      return n;
    };
    const box = make('div', { className: 'wx-firms-key' });
    box.append(make('h4', {}, 'FIRMS API key'));
    const p = make('p', { className: 'wx-note' });
    const signup = make('button', { type: 'button', id: 'firms-signup', className: 'linklike' }, 'Get a free key');
    signup.addEventListener('click', () => {
      const url = `${ctx.endpoints?.().nasa_firms ?? 'https://firms.modaps.eosdis.nasa.gov'}/api/area`;
      Promise.resolve()
        .then(() => {
          if (!ctx.openUrl) throw new Error('no backend');
          return ctx.openUrl(url);
        })
        .catch(() => globalThis.open?.(url, '_blank', 'noopener'));
    });
    p.append('Active fires require a free NASA FIRMS MAP_KEY. ', signup, ' (~1 min signup).');
    const input = make('input', { type: 'password', id: 'firms-key-input', placeholder: 'paste MAP_KEY here', autocomplete: 'off', spellcheck: 'false' });
    input.value = ctx.secrets.read('firmsMapKey');
    input.addEventListener('change', async () => {
      const saved = await ctx.secrets.write('firmsMapKey', input.value.trim());
      ctx.render();
      if (saved) ctx.refreshFires();
    });
    box.append(p, input);
    return box;
  };
}
