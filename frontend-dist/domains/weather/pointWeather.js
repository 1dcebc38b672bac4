// The point weather card: with weather on, a plain click on open ground asks get_weather for the
// point and draws current conditions, the next 24 hours, the next days and sunrise/sunset in the
// details panel. Only the reply of the latest click is drawn.
import { fmtTemperature, temperatureNumber, fmtSpeedMs, fmtPressure, fmtPrecipitation } from '../../core/units.js';
import { localTimeRows } from '../../shell/controls.js';

const DASH = '—';
const pad2 = (n) => String(n).padStart(2, '0');

export function weatherIcon(code) {
  if (code === null || code === undefined || !Number.isFinite(Number(code))) return '·';
  const c = Number(code);
  if (c === 0) return '☀️';
  if (c === 1) return '🌤';
  if (c === 2) return '⛅️';
  if (c === 3) return '☁️';
  if (c === 45 || c === 48) return '🌫';
  if (c >= 51 && c <= 57) return '🌦';
  if (c >= 61 && c <= 67) return '🌧';
  if (c >= 71 && c <= 77) return '🌨';
  if (c >= 80 && c <= 82) return '🌦';
  if (c >= 85 && c <= 86) return '❄️';
  if (c >= 95) return '⛈';
  return '·';
}

export function weatherText(code) {
  if (code === null || code === undefined || !Number.isFinite(Number(code))) return DASH;
  const c = Number(code);
  if (c === 0) return 'Clear';
  if (c === 1) return 'Mainly clear';
  if (c === 2) return 'Partly cloudy';
  if (c === 3) return 'Overcast';
  if (c === 45 || c === 48) return 'Fog';
  if (c >= 51 && c <= 57) return 'Drizzle';
  if (c >= 61 && c <= 65) return 'Rain';
  if (c === 66 || c === 67) return 'Freezing rain';
  if (c >= 71 && c <= 75) return 'Snow';
  if (c === 77) return 'Snow grains';
  if (c >= 80 && c <= 82) return 'Rain showers';
  if (c === 85 || c === 86) return 'Snow showers';
  if (c === 95) return 'Thunderstorm';
  if (c === 96 || c === 99) return 'Thunderstorm w/ hail';
  return 'Unknown';
}

const ZONED = /(Z|[+-]\d\d:?\d\d)$/i;

// Unix ms of a reply's time text. A time with "Z" or an offset is an instant; one without is the
// place's local time when the reply names its offset from UTC (Open-Meteo's timezone=auto),
// else the viewer's local time. NaN when it does not parse.
export function replyTimeMs(text, utcOffsetSeconds = null) {
  if (typeof text !== 'string' || text === '') return NaN;
  if (ZONED.test(text)) return Date.parse(text);
  if (Number.isFinite(utcOffsetSeconds)) {
    const asUtc = Date.parse(/T\d\d:\d\d$/.test(text) ? `${text}:00Z` : /T/.test(text) ? `${text}Z` : `${text}T00:00:00Z`);
    return asUtc - utcOffsetSeconds * 1000;
  }
  return Date.parse(/T/.test(text) ? text : `${text}T00:00:00`);
}

// The first hourly entry not before now; 0 when every entry is past.
export function hourlyStart(times, nowMs, offset = null) {
  for (let i = 0; i < times.length; i++) if (replyTimeMs(times[i], offset) >= nowMs) return i;
  return 0;
}

const DAY = 86_400_000;

// Today's sunrise and sunset (Unix ms) at a point by the NOAA general solar position formulas,
// or null in polar day or night.
export function approxSunTimes(lat, lon, nowMs = Date.now()) {
  const d = new Date(nowMs);
  const midnight = Date.UTC(d.getUTCFullYear(), d.getUTCMonth(), d.getUTCDate());
  const n = Math.floor((midnight - Date.UTC(d.getUTCFullYear(), 0, 1)) / DAY) + 1;
  const g = (2 * Math.PI / 365) * (n - 1);
  const eqtime = 229.18 * (0.000075 + 0.001868 * Math.cos(g) - 0.032077 * Math.sin(g) - 0.014615 * Math.cos(2 * g) - 0.040849 * Math.sin(2 * g));
  const decl = 0.006918 - 0.399912 * Math.cos(g) + 0.070257 * Math.sin(g) - 0.006758 * Math.cos(2 * g) + 0.000907 * Math.sin(2 * g)
    - 0.002697 * Math.cos(3 * g) + 0.00148 * Math.sin(3 * g);
  const rad = Math.PI / 180;
  const phi = lat * rad;
  const c = (Math.cos(90.833 * rad) - Math.sin(phi) * Math.sin(decl)) / (Math.cos(phi) * Math.cos(decl));
  if (!(c >= -1 && c <= 1)) return null;
  const H = Math.acos(c) / rad;
  const rise = 720 - 4 * (lon + H) - eqtime;
  const set = 720 - 4 * (lon - H) - eqtime;
  return { sunrise: midnight + rise * 60_000, sunset: midnight + set * 60_000 };
}

// The sunrise/sunset line: the reply's first day when both times parse, else today's approximation.
export function sunLine(reply, lat, lon, nowMs = Date.now()) {
  const offset = Number.isFinite(reply?.utc_offset_seconds) ? reply.utc_offset_seconds : null;
  const rise = replyTimeMs(reply?.daily?.sunrise?.[0], offset);
  const set = replyTimeMs(reply?.daily?.sunset?.[0], offset);
  let times = Number.isFinite(rise) && Number.isFinite(set) ? { sunrise: rise, sunset: set } : approxSunTimes(lat, lon, nowMs);
  if (!times) return 'Polar day or polar night';
  const clock = (ms) => {
    const t = new Date(ms);
    return `${pad2(t.getHours())}:${pad2(t.getMinutes())}`;
  };
  return `🌅 ${clock(times.sunrise)} · 🌇 ${clock(times.sunset)}`;
}

export const wrapLongitude = (lon) => {
  const n = Number(lon);
  if (!Number.isFinite(n) || (n >= -180 && n < 180)) return n;
  return ((((n + 180) % 360) + 360) % 360) - 180;
};

const present = (v) => v !== null && v !== undefined && v !== '';

// ctx: { doc, settings, invoke, details }
export function createPointWeather(ctx) {
  let seq = 0;
  const el = (tag, cls, text) => {
    const n = ctx.doc.createElement(tag);
    if (cls) n.className = cls;
    if (text !== undefined) n.textContent = String(text);
    return n;
  };

  function draw(reply, lat, lon) {
    const body = ctx.doc.getElementById('details-body');
    if (!body) return;
    const s = ctx.settings;
    const cur = reply?.current ?? {};
    const hourly = reply?.hourly ?? {};
    const daily = reply?.daily ?? {};
    const offset = Number.isFinite(reply?.utc_offset_seconds) ? reply.utc_offset_seconds : null;
    body.replaceChildren();
    const h = el('h3', 'wx-title', `${weatherIcon(cur.weather_code)} `);
    h.append(el('span', '', weatherText(cur.weather_code)));
    body.append(h);

    const now = el('div', 'wx-now');
    now.append(el('div', 'wx-now-temp', present(cur.temperature_2m) ? fmtTemperature(cur.temperature_2m, s) : DASH),
      el('div', 'wx-now-feel', `Feels ${present(cur.apparent_temperature) ? fmtTemperature(cur.apparent_temperature, s) : DASH}`),
      el('div', 'wx-now-coord', `${lat.toFixed(3)}, ${lon.toFixed(3)}`));
    body.append(now);

    const kv = el('div', 'wx-kv');
    const windValue = present(cur.wind_speed_10m)
      ? `${fmtSpeedMs(cur.wind_speed_10m, s)} @ ${present(cur.wind_direction_10m) ? cur.wind_direction_10m : DASH}°`
      : DASH;
    const pairs = [
      ['Wind', windValue],
      ['Humidity', present(cur.relative_humidity_2m) ? `${cur.relative_humidity_2m} %` : DASH],
      ['Pressure', present(cur.pressure_msl) ? fmtPressure(cur.pressure_msl, s) : DASH],
      ['Clouds', present(cur.cloud_cover) ? `${cur.cloud_cover} %` : DASH],
      ['UV index', present(cur.uv_index) ? String(cur.uv_index) : DASH],
      ['Precip', present(cur.precipitation) ? fmtPrecipitation(cur.precipitation, s) : DASH],
    ];
    for (const [k, v] of pairs) kv.append(el('div', 'wx-k', k), el('div', 'wx-v', v));
    body.append(kv);

    const times = Array.isArray(hourly.time) ? hourly.time : [];
    if (times.length) {
      const start = hourlyStart(times, Date.now(), offset);
      const sec = el('div', 'wx-hourly');
      sec.append(el('div', 'wx-section-title', 'Next 24 hours'));
      const row = el('div', 'wx-hourly-row');
      for (let i = start; i < Math.min(times.length, start + 24); i++) {
        const ms = replyTimeMs(times[i], offset);
        const code = hourly.weather_code?.[i];
        const temp = temperatureNumber(hourly.temperature_2m?.[i], s);
        const p = hourly.precipitation_probability?.[i];
        const cell = el('div', 'wx-hourly-cell');
        cell.title = `${weatherText(code)} · wind ${fmtSpeedMs(hourly.wind_speed_10m?.[i], s)}`;
        cell.append(el('div', 'wx-h', Number.isFinite(ms) ? new Date(ms).getHours() : ''), el('div', 'wx-i', weatherIcon(code)),
          el('div', 'wx-t', temp === null ? DASH : `${temp}°`), el('div', 'wx-p', present(p) ? `${p}%` : ''));
        row.append(cell);
      }
      sec.append(row);
      body.append(sec);
    }

    const days = Array.isArray(daily.time) ? daily.time : [];
    if (days.length) {
      const sec = el('div', 'wx-daily');
      sec.append(el('div', 'wx-section-title', 'Next 7 days'));
      days.forEach((day, i) => {
        const m = /^(\d{4})-(\d\d)-(\d\d)/.exec(String(day));
        const name = i === 0 ? 'Today' : m ? new Date(+m[1], +m[2] - 1, +m[3], 12).toLocaleDateString(undefined, { weekday: 'short' }) : String(day);
        const lo = temperatureNumber(daily.temperature_2m_min?.[i], s);
        const hi = temperatureNumber(daily.temperature_2m_max?.[i], s);
        const p = daily.precipitation_probability_max?.[i];
        const r = el('div', 'wx-daily-row');
        r.append(el('span', 'wx-d-day', name), el('span', 'wx-d-icon', weatherIcon(daily.weather_code?.[i])),
          el('span', 'wx-d-pop', present(p) ? `${p}%` : ''), el('span', 'wx-d-tmin', lo === null ? DASH : `${lo}°`),
          el('span', 'wx-d-tmax', hi === null ? DASH : `${hi}°`));
        sec.append(r);
      });
      body.append(sec);
    }

    if (ctx.settings?.showTimeOnClick === true) {
      const sec = el('div', 'wx-localtime');
      sec.append(el('div', 'wx-section-title', 'Local time'));
      for (const [k, v] of localTimeRows(lat, lon)) {
        if (k === 'Note' || k === 'Lat / Lon') continue;
        const r = el('div', 'wx-lt-row');
        r.append(el('span', 'wx-lt-k', k), el('span', 'wx-lt-v', v));
        sec.append(r);
      }
      body.append(sec);
    }
    body.append(el('div', 'wx-sun', sunLine(reply, lat, lon)));
  }

  // The card is still the one this request opened: no later click, and not closed meanwhile.
  const current = (mine) => mine === seq && ctx.details.isOpen() && ctx.doc.getElementById('details')?.dataset.kind === 'weather';

  async function showPointWeather(lat, lonIn) {
    const lon = wrapLongitude(lonIn);
    ctx.details.show('Weather', [['Loading…', '']]);
    ctx.details.setKind('weather');
    const mine = ++seq;
    try {
      if (!ctx.invoke) throw new Error('the backend is unavailable');
      const reply = await ctx.invoke('get_weather', { lat, lon });
      if (!current(mine)) return;
      draw(reply, lat, lon);
      ctx.details.showPanel();
      ctx.details.setKind('weather');
    } catch (e) {
      if (!current(mine)) return;
      ctx.details.show('Weather', [['Error', String(e?.message ?? e)]]);
      ctx.details.setKind('weather');
    }
  }

  return { showPointWeather, seq: () => seq };
}
