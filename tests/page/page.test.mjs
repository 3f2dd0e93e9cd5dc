// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
//
// The editor's page alone in headless Chromium: served from the staged web folder over HTTP on
// 127.0.0.1 (modules do not load from file://), with a stand-in for the plug-in's backend.
//   QVN_WEB_ROOT         staged page folder (default <project>/build/web-assets)
//   QVN_PAGE_CONSTANTS   the constants the editor sends the page (default
//                        <project>/build/tests/page/page-constants.json, made by the build)
//   QVN_PAGE_SCREENSHOT  where the screenshot goes (default <project>/test-artifacts/page.png)
//   QVN_CHROMIUM         browser binary (default /usr/bin/chromium)

import { describe, it, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { curvesPayload } from "./curves-fixture.mjs";
import { RECORDED } from "./meters-fixture.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const project = path.resolve(here, "../..");
const webRoot = path.resolve(process.env.QVN_WEB_ROOT || path.join(project, "build/web-assets"));
const screenshotPath = process.env.QVN_PAGE_SCREENSHOT || path.join(project, "test-artifacts/page.png");
const chromiumPath = process.env.QVN_CHROMIUM || "/usr/bin/chromium";
const stubSource = fs.readFileSync(path.join(here, "backend-stub.js"), "utf8");
const constants = JSON.parse(fs.readFileSync(
  process.env.QVN_PAGE_CONSTANTS || path.join(project, "build/tests/page/page-constants.json"), "utf8"));

const COLOURS = { achieved: [92, 200, 180], target: [232, 165, 75], band: [217, 217, 217] };
const EDITOR = { width: 800, height: 444 };

// ---------------------------------------------------------------------------------------------
// Static server for the staged folder.

const MIME = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".png": "image/png",
               ".svg": "image/svg+xml", ".json": "application/json" };

function startServer(root) {
  const server = http.createServer((req, res) => {
    const urlPath = decodeURIComponent(new URL(req.url, "http://x").pathname);
    const file = path.join(root, urlPath === "/" ? "landscape.html" : urlPath);
    if (!file.startsWith(root + path.sep) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { "Content-Type": MIME[path.extname(file)] || "application/octet-stream" });
    fs.createReadStream(file).pipe(res);
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}

// ---------------------------------------------------------------------------------------------
// Browser and page helpers.

let server, context, baseUrl, profile;

async function openPage({ initial = {}, curves = null, hold = false, viewport = EDITOR, scale = 0, pageConstants = constants } = {}) {
  const page = await context.newPage();
  page.setDefaultTimeout(10000);
  if (scale) {
    const cdp = await context.newCDPSession(page);
    await cdp.send("Emulation.setDeviceMetricsOverride", { ...viewport, deviceScaleFactor: scale, mobile: false });
  }
  const problems = [];
  page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
  page.on("console", (m) => {
    if (m.type() === "error" || m.type() === "warning") problems.push(`console ${m.type()}: ${m.text()}`);
  });
  page.on("requestfailed", (r) => problems.push(`request failed: ${r.url()}`));
  page.on("response", (r) => { if (r.status() >= 400) problems.push(`HTTP ${r.status()}: ${r.url()}`); });
  await page.setViewportSize(viewport);
  await page.addInitScript({ content: `${stubSource}(${JSON.stringify({ initial, constants: pageConstants, curves, hold })});` });
  await page.goto(`${baseUrl}/landscape.html`);
  if (!hold) await page.waitForFunction(() => window.__native.ready);
  await nextFrame(page);
  page.problems = problems;
  return page;
}

const nextFrame = (page) =>
  page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

// Messages the page sent on one relay or event, without the initial-update handshake.
async function sentOn(page, eventId) {
  const all = await page.evaluate(() => window.__native.sent);
  return all.filter((m) => m.eventId === eventId && m.payload?.eventType !== "requestInitialUpdate")
            .map((m) => m.payload);
}

const clearSent = (page) => page.evaluate(() => { window.__native.sent.length = 0; });
const emit = (page, eventId, payload) =>
  page.evaluate(([id, p]) => window.__native.emit(id, p), [eventId, payload]);

async function centreOf(page, selector) {
  const box = await page.locator(selector).boundingBox();
  assert.ok(box, `${selector} has a box`);
  return { x: box.x + box.width / 2, y: box.y + box.height / 2 };
}

const knob = (name) => `[data-slider="${name}"]`;
const latencyShown = (page) =>
  page.locator(`[data-toggle="mode"] .states .on`).evaluate((e) => getComputedStyle(e).visibility === "visible");
const toggle = (name) => `[data-toggle="${name}"]`;

// Pixels of the plot canvas close to a colour, counted in the top and bottom thirds and overall.
function countColour(page, rgb) {
  return page.evaluate((target) => {
    const canvas = document.querySelector("#plot");
    const { width, height } = canvas;
    // Read a copy, so the page's own canvas keeps its fast drawing path.
    const copy = document.createElement("canvas");
    Object.assign(copy, { width, height });
    const ctx = copy.getContext("2d", { willReadFrequently: true });
    ctx.drawImage(canvas, 0, 0);
    const data = ctx.getImageData(0, 0, width, height).data;
    const counts = { total: 0, top: 0, bottom: 0 };
    for (let y = 0; y < height; ++y)
      for (let x = 0; x < width; ++x) {
        const i = (y * width + x) * 4;
        const d = Math.abs(data[i] - target[0]) + Math.abs(data[i + 1] - target[1]) + Math.abs(data[i + 2] - target[2]);
        if (d > 40) continue;
        ++counts.total;
        if (y < height / 3) ++counts.top;
        if (y > (2 * height) / 3) ++counts.bottom;
      }
    return counts;
  }, rgb);
}

// The relay traffic of one user action: exactly one gesture holding at least one value change.
function assertOneGesture(messages, expectedValue, what) {
  const types = messages.map((m) => m.eventType);
  assert.equal(types[0], "sliderDragStarted", `${what}: starts the gesture (${types})`);
  assert.equal(types.at(-1), "sliderDragEnded", `${what}: ends the gesture (${types})`);
  assert.equal(types.filter((t) => t === "sliderDragStarted").length, 1, `${what}: one start`);
  assert.equal(types.filter((t) => t === "sliderDragEnded").length, 1, `${what}: one end`);
  const values = messages.filter((m) => m.eventType === "valueChanged").map((m) => m.value);
  assert.ok(values.length >= 1, `${what}: sends a value`);
  assert.ok(Math.abs(values.at(-1) - expectedValue) < 1e-6, `${what}: last value ${values.at(-1)}, want ${expectedValue}`);
  return values;
}

before(async () => {
  assert.ok(fs.existsSync(path.join(webRoot, "landscape.html")),
            `no staged page in ${webRoot}: build the target QVN1_WebAssets first`);
  assert.ok(fs.existsSync(path.join(webRoot, "juce/index.js")), "the framework's script is staged");
  server = await startServer(webRoot);
  baseUrl = `http://127.0.0.1:${server.address().port}`;
  profile = fs.mkdtempSync(path.join(os.tmpdir(), "qvn-page-chromium-"));
  context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath,
    headless: true,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
           "--disable-component-update", "--no-first-run", "--disable-sync", "--disable-quic"],
    viewport: EDITOR,
  });
  // Everything the page needs is local; anything else is a fault.
  await context.route((url) => url.hostname !== "127.0.0.1", (route) => route.abort());
});

after(async () => {
  await context?.close();
  server?.close();
  if (profile) fs.rmSync(profile, { recursive: true, force: true });
});

// ---------------------------------------------------------------------------------------------

describe("loading", () => {
  it("loads cleanly and shows the plug-in's current values with their units", async () => {
    const page = await openPage({
      initial: { phon: 12.5, output_gain: -1.25, input_trim: 3, mode: true, out_auto_makeup: false },
    });
    const text = (name) => page.locator(`${knob(name)} .knob-value`).textContent();
    assert.equal(await text("phon"), "+12.5 phon");
    assert.equal(await text("output_gain"), "\u22121.3 dB", "gains show one decimal, as the levels do");
    assert.equal(await text("input_trim"), "+3.0 dB");
    assert.equal(await page.locator(knob("phon")).getAttribute("aria-valuenow"), "12.5");
    assert.ok(await latencyShown(page), "linear phase shows its latency");
    assert.equal(await page.locator(toggle("out_auto_makeup")).getAttribute("aria-checked"), "false");
    assert.equal(await page.locator(toggle("comp_link")).getAttribute("aria-checked"), "true");
    const bg = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    assert.equal(bg, "rgb(27, 27, 27)");
    assert.deepEqual(page.problems, []);
    await page.close();
  });

  it("shows a value the plug-in changes afterwards", async () => {
    const page = await openPage();
    await emit(page, "__juce__sliderphon", { eventType: "valueChanged", value: -20 });
    await emit(page, "__juce__togglemode", { eventType: "valueChanged", value: true });
    assert.equal(await page.locator(`${knob("phon")} .knob-value`).textContent(), "\u221220.0 phon");
    assert.ok(await latencyShown(page));
    await page.close();
  });
});

describe("knob gestures", () => {
  // Drags are 250 px for the whole range, ten times finer with Shift; a wheel notch or an arrow key
  // is one step (0.5 phon, 0.1 dB), 0.1 with Shift; a typed value is taken as typed, within range.
  const cases = [
    { what: "drag phon up 50 px", name: "phon", drag: -50, want: 16 },
    { what: "Shift-drag phon up 50 px", name: "phon", drag: -50, shift: true, want: 1.6 },
    { what: "drag input trim down 100 px", name: "input_trim", drag: 100, want: -19.2 },
    { what: "drag past the end clamps", name: "comp_lo", drag: -400, want: 40, initial: { comp_link: false } },
    { what: "wheel notch up on phon", name: "phon", wheel: [-100], want: 0.5 },
    { what: "a small-pixel notch (WebKitGTK's) is still one step", name: "phon", wheel: [-53], want: 0.5 },
    { what: "wheel notch down on input trim", name: "input_trim", wheel: [100], want: -0.1 },
    { what: "Shift-wheel down on output", name: "output_gain", wheel: [100], shift: true, want: -0.1 },
    { what: "touchpad scrolling adds up to one step", name: "phon", smooth: Array(6).fill(-10), want: 0.5 },
    { what: "a line-mode notch", name: "output_gain", smooth: [-3], lines: true, want: 0.1 },
    { what: "double-click resets phon", name: "phon", dblclick: true, want: 0, initial: { phon: 12.5 } },
    { what: "double-click resets output", name: "output_gain", dblclick: true, want: 0, initial: { output_gain: 3 } },
    { what: "ArrowUp on phon", name: "phon", key: "ArrowUp", want: 0.5 },
    { what: "Shift+ArrowDown on phon", name: "phon", key: "Shift+ArrowDown", want: -0.1 },
    { what: "ArrowRight on output", name: "output_gain", key: "ArrowRight", want: 0.1 },
    { what: "PageDown on input trim", name: "input_trim", key: "PageDown", want: -1 },
    { what: "End on comp_hi", name: "comp_hi", key: "End", want: 40, initial: { comp_link: false } },
    { what: "Delete resets input trim", name: "input_trim", key: "Delete", want: 0, initial: { input_trim: -6 } },
    { what: "type 12.5 into phon", name: "phon", type: "12.5", want: 12.5 },
    { what: "a typed value beyond the range is clamped", name: "phon", type: "99", want: 40 },
    { what: "typed with a comma, a minus sign and a unit", name: "output_gain", type: "\u22123,5 dB", want: -3.5 },
    { what: "type into the low side", name: "comp_lo", type: "-12", want: -12, initial: { comp_link: false } },
    { what: "type into input trim", name: "input_trim", type: "+6", want: 6 },
  ];

  for (const c of cases)
    it(c.what, async () => {
      const page = await openPage({ initial: c.initial });
      const { x, y } = await centreOf(page, knob(c.name));
      await clearSent(page);
      if (c.shift) await page.keyboard.down("Shift");
      if (c.drag !== undefined) {
        await page.mouse.move(x, y);
        await page.mouse.down();
        await page.mouse.move(x, y + c.drag, { steps: 8 });
        await page.mouse.up();
      } else if (c.wheel !== undefined) {
        await page.mouse.move(x, y);
        for (const dy of c.wheel) await page.mouse.wheel(0, dy);
      } else if (c.smooth !== undefined) {
        for (const deltaY of c.smooth)
          await page.locator(knob(c.name)).dispatchEvent("wheel", { deltaY, deltaMode: c.lines ? 1 : 0 });
      } else if (c.dblclick) {
        await page.mouse.dblclick(x, y);
      } else if (c.type !== undefined) {
        await page.locator(`${knob(c.name)} .knob-value`).click();
        await page.keyboard.type(c.type);
        await page.keyboard.press("Enter");
      } else {
        await page.locator(knob(c.name)).focus();
        await page.keyboard.press(c.key);
      }
      if (c.shift) await page.keyboard.up("Shift");
      await page.waitForFunction(
        (id) => window.__native.sent.some((m) => m.eventId === id && m.payload.eventType === "sliderDragEnded"),
        `__juce__slider${c.name}`);
      const values = assertOneGesture(await sentOn(page, `__juce__slider${c.name}`), c.want, c.what);
      if (c.drag !== undefined)
        assert.ok(values.every((v, i) => i === 0 || Math.sign(v - values[i - 1]) === -Math.sign(c.drag)),
                  `${c.what}: values move one way (${values})`);
      // No other relay hears about it.
      const others = (await page.evaluate(() => window.__native.sent)).filter((m) => m.eventId !== `__juce__slider${c.name}`);
      assert.deepEqual(others, []);
      const aria = Number(await page.locator(knob(c.name)).getAttribute("aria-valuenow"));
      assert.ok(Math.abs(aria - c.want) < 1e-6, `${c.what}: shows ${aria}`);
      await page.close();
    });

  it("a click without movement sends nothing", async () => {
    const page = await openPage();
    const { x, y } = await centreOf(page, knob("phon"));
    await clearSent(page);
    await page.mouse.click(x, y);
    await nextFrame(page);
    assert.deepEqual(await sentOn(page, "__juce__sliderphon"), []);
    assert.equal(await page.evaluate(() => document.activeElement?.dataset.slider), "phon", "click focuses the knob");
    await page.close();
  });

  it("the knobs are reachable with Tab", async () => {
    const page = await openPage();
    const reached = [];
    for (let i = 0; i < 25; ++i) {
      await page.keyboard.press("Tab");
      const name = await page.evaluate(() => document.activeElement?.dataset.slider ?? document.activeElement?.dataset.toggle);
      if (name) reached.push(name);
    }
    for (const name of ["phon", "input_trim", "output_gain", "mode", "bypass", "comp_link", "out_auto_makeup"])
      assert.ok(reached.includes(name), `${name} takes focus (${reached})`);
    assert.ok(!reached.includes("comp_lo"), "hidden knobs take no focus while linked");
    await page.close();
  });
});

describe("switches", () => {
  const defaults = { bypass: false, out_auto_makeup: true, mode: false, comp_link: true };
  for (const [name, initial] of Object.entries(defaults)) {
    it(`${name}: a click flips it, Ctrl-click returns it to ${initial ? "on" : "off"}`, async () => {
      const page = await openPage();
      await clearSent(page);
      await page.locator(toggle(name)).click();
      await page.locator(toggle(name)).click({ modifiers: ["Control"] });
      assert.deepEqual(await sentOn(page, `__juce__toggle${name}`),
                       [{ eventType: "valueChanged", value: !initial }, { eventType: "valueChanged", value: initial }]);
      assert.equal(await page.locator(toggle(name)).getAttribute("aria-checked"), String(initial));
      await page.close();
    });
  }

  const visible = (page, name) => page.locator(knob(name)).isVisible();
  for (const [linked, how] of [[true, "plug-in"], [false, "plug-in"], [false, "click"]]) {
    it(`comp_link ${linked ? "on" : "off"} (set by ${how}) shows ${linked ? "phon" : "low and high"}`, async () => {
      const page = await openPage({ initial: { comp_link: how === "click" ? true : linked } });
      if (how === "click") await page.locator(toggle("comp_link")).click();
      assert.equal(await visible(page, "phon"), linked);
      assert.equal(await visible(page, "comp_lo"), !linked);
      assert.equal(await visible(page, "comp_hi"), !linked);
      await page.close();
    });
  }

  it("the curves and the latency the plug-in had when the page was asked for show at once; none is made up", async () => {
    const bare = await openPage({ initial: { mode: true } });
    assert.equal(await bare.locator(`${toggle("mode")} .states .on`).textContent(), "", "no latency before the plug-in says");
    assert.equal((await countColour(bare, COLOURS.target)).total, 0);
    await bare.close();

    const page = await openPage({ initial: { mode: true }, curves: { ...curvesPayload({ effectivePhon: 12 }), latencySamples: 6144 } });
    assert.ok((await countColour(page, COLOURS.target)).total > 100, "target drawn without any event");
    assert.equal(await page.locator(`${toggle("mode")} .states .on`).textContent(), "latency 6144 samples");
    assert.equal(await page.locator("#effective").textContent(), "effective +12.0 phon");
    await page.close();
  });

  it("linear phase shows the latency the plug-in reports", async () => {
    const page = await openPage({ initial: { mode: true } });
    await emit(page, "qvn/curves", { ...curvesPayload({ effectivePhon: 6 }), latencySamples: 8192 });
    assert.equal(await page.locator(`${toggle("mode")} .states .on`).textContent(), "latency 8192 samples");
    assert.ok(await latencyShown(page));
    await page.close();
  });

  it("linear phase shows its latency only while on, and keeps its width", async () => {
    const page = await openPage();
    const width = async () => (await page.locator(toggle("mode")).boundingBox()).width;
    assert.equal(await latencyShown(page), false);
    const off = await width();
    await page.locator(toggle("mode")).click();
    assert.equal(await latencyShown(page), true);
    assert.equal(await width(), off, "the switch does not change width");
    await page.close();
  });
});

describe("typed values", () => {
  it("Escape or leaving the field change nothing", async () => {
    const page = await openPage({ initial: { phon: 4 } });
    const value = page.locator(`${knob("phon")} .knob-value`);
    for (const finish of ["Escape", "blur"]) {
      await clearSent(page);
      await value.click();
      await page.keyboard.type("30");
      if (finish === "blur") await page.locator("#plot").click();
      else await page.keyboard.press(finish);
      assert.deepEqual(await sentOn(page, "__juce__sliderphon"), [], finish);
      assert.equal(await value.textContent(), "+4.0 phon", `${finish}: the value is shown again`);
    }
    await page.close();
  });

  it("text that is no number is refused where it was typed, and can be mended", async () => {
    const page = await openPage({ initial: { phon: 4 } });
    await page.locator(`${knob("phon")} .knob-value`).click();
    await page.keyboard.type("loud");
    await page.keyboard.press("Enter");
    const field = page.locator(`${knob("phon")} .knob-edit`);
    assert.equal(await field.getAttribute("aria-invalid"), "true", "the field says it is refused");
    assert.match(await field.getAttribute("title"), /\u221240 to \+40/, "and what it takes");
    assert.deepEqual(await sentOn(page, "__juce__sliderphon"), []);
    await page.keyboard.press("Control+A");
    await page.keyboard.type("6");
    assert.equal(await field.getAttribute("aria-invalid"), null, "typing again takes the mark away");
    await page.keyboard.press("Enter");
    assertOneGesture(await sentOn(page, "__juce__sliderphon"), 6, "the mended value");
    await page.close();
  });

  it("Enter on a focused knob opens its field, which starts with the value", async () => {
    const page = await openPage({ initial: { input_trim: -2.5 } });
    await page.locator(knob("input_trim")).focus();
    await page.keyboard.press("Enter");
    assert.equal(await page.locator(`${knob("input_trim")} .knob-edit`).inputValue(), "-2.5");
    await page.keyboard.press("Escape");
    await page.close();
  });
});

describe("tooltips and focus", () => {
  it("a knob's tooltip names it and gives its value and range", async () => {
    const page = await openPage({ initial: { phon: 12.5, output_gain: -1.5 } });
    const title = (name) => page.locator(knob(name)).getAttribute("title");
    assert.match(await title("phon"), /^Phon: \+12\.5 phon \(\u221240 to \+40 phon\)/);
    assert.match(await title("output_gain"), /^Output: \u22121\.5 dB \(\u22124 to \+4 dB\)/);
    await emit(page, "__juce__sliderphon", { eventType: "valueChanged", value: -3 });
    assert.match(await title("phon"), /^Phon: \u22123\.0 phon/, "follows the value");
    await page.close();
  });

  it("a knob's tooltip waits for its range, and keeps out of the way while the knob is turned", async () => {
    const page = await openPage({ initial: { phon: 12.5 }, hold: true });
    const title = () => page.locator(knob("phon")).getAttribute("title");
    assert.equal(await title(), null, "no tooltip before the plug-in has told the range");
    await page.evaluate(() => window.__native.answer());
    await page.waitForFunction(() => window.__native.ready);
    assert.match(await title(), /^Phon: \+12\.5 phon \(\u221240 to \+40 phon\)/);
    const { x, y } = await centreOf(page, knob("phon"));
    await page.mouse.move(x, y);
    await page.mouse.down();
    assert.equal(await title(), null, "none while the knob is held");
    await page.mouse.move(x, y - 20, { steps: 4 });
    await page.mouse.up();
    assert.equal(await title(), null, "nor while the pointer stays on it");
    await page.mouse.wheel(0, -100);
    assert.equal(await title(), null);
    await page.mouse.move(x + 300, y);
    assert.match(await title(), /^Phon: /, "back once the pointer has left");
    await page.close();
  });

  it("a click leaves no focus ring; the keyboard brings it back", async () => {
    const page = await openPage();
    const ring = () => page.evaluate(() => getComputedStyle(document.activeElement).outlineStyle);
    const { x, y } = await centreOf(page, knob("phon"));
    await page.mouse.click(x, y);
    assert.equal(await page.evaluate(() => document.activeElement?.dataset.slider), "phon");
    assert.equal(await ring(), "none");
    await page.keyboard.press("Tab");
    assert.notEqual(await ring(), "none");
    await page.close();
  });
});

// The page knows no default, range or size of its own: with other constants it uses those.
describe("constants", () => {
  it("defaults and sizes are the plug-in's", async () => {
    const other = structuredClone(constants);
    other.parameters.phon.defaultValue = 5;
    other.parameters.bypass.defaultValue = 1;
    other.sizes = [{ width: 800, height: 444 }, { width: 1200, height: 666 }];
    const page = await openPage({ initial: { phon: 12.5, bypass: false }, pageConstants: other });
    await clearSent(page);
    const { x, y } = await centreOf(page, knob("phon"));
    await page.mouse.dblclick(x, y);
    await page.locator(toggle("bypass")).click({ modifiers: ["Control"] });
    await page.locator("#size").click();
    assertOneGesture(await sentOn(page, "__juce__sliderphon"), 5, "double-click resets phon");
    assert.deepEqual(await sentOn(page, "__juce__togglebypass"), [{ eventType: "valueChanged", value: true }]);
    assert.deepEqual(await sentOn(page, "qvn/setEditorSize"), [{ width: 1200, height: 666 }]);
    await page.close();
  });
});

describe("link", () => {
  // Where unlinking starts the two sides is the plug-in's to decide: the page only switches.
  it("turning link off or on sends the switch alone", async () => {
    const page = await openPage({ initial: { phon: 8, output_gain: -4, comp_lo: -10, comp_hi: 20 } });
    await clearSent(page);
    await page.locator(toggle("comp_link")).click();
    await page.locator(toggle("comp_link")).click();
    assert.deepEqual(await sentOn(page, "__juce__togglecomp_link"),
                     [{ eventType: "valueChanged", value: false }, { eventType: "valueChanged", value: true }]);
    assert.deepEqual(await sentOn(page, "__juce__slidercomp_lo"), []);
    assert.deepEqual(await sentOn(page, "__juce__slidercomp_hi"), []);
    await page.close();
  });

  it("names the split the plug-in sends", async () => {
    const page = await openPage();
    assert.match(await page.locator(toggle("comp_link")).getAttribute("title"), /below and from 1 kHz/);
    assert.match(await page.locator(knob("comp_lo")).getAttribute("title"), /below 1 kHz/);
    await page.close();
  });
});

describe("listening", () => {
  it("shows where the monitors play: the reference less the attenuation, and the program while following", async () => {
    const page = await openPage({ initial: { ref_level: 83, listen_atten: -20 } });
    const level = () => page.locator("#listening-level").textContent();
    assert.equal(await level(), "83.0 dB SPL", "off: at the reference");
    await emit(page, "__juce__togglelisten", { eventType: "valueChanged", value: true });
    assert.equal(await level(), "63.0 dB SPL");
    await emit(page, "__juce__togglefollow", { eventType: "valueChanged", value: true });
    await emit(page, "qvn/listening", { programDb: -7.5 });
    assert.equal(await level(), "55.5 dB SPL");
    await emit(page, "__juce__sliderref_level", { eventType: "valueChanged", value: 85 });
    assert.equal(await level(), "57.5 dB SPL");
    assert.equal(await page.locator("#ref-level").inputValue(), "85");
    assert.deepEqual(page.problems, []);
    await page.close();
  });

  it("the reference level is typed, and sent as one gesture", async () => {
    const page = await openPage();
    await clearSent(page);
    await page.locator("#ref-level").fill("86.5");
    await page.locator("#ref-level").press("Enter");
    assertOneGesture(await sentOn(page, "__juce__sliderref_level"), 86.5, "typing 86.5");
    await page.close();
  });

  it("the calibration signal is picked by name, as one gesture with its index", async () => {
    const page = await openPage();
    const select = page.locator("#calibration");
    assert.deepEqual(await select.locator("option").allTextContents(), constants.parameters.calibration.choices);
    assert.equal(await select.inputValue(), "0");
    await clearSent(page);
    await select.selectOption({ label: "Sine 1 kHz" });
    assertOneGesture(await sentOn(page, "__juce__slidercalibration"), 3, "picking the sine");
    await emit(page, "__juce__slidercalibration", { eventType: "valueChanged", value: 1 });
    assert.equal(await select.inputValue(), "1", "a value from the plug-in shows");
    await page.close();
  });

  it("with the listening level on, the plot shows the curves turned down", async () => {
    const page = await openPage();
    await emit(page, "qvn/curves", { ...curvesPayload({ phon: 20, effectivePhon: 20 }), attenuationDb: -20 });
    await nextFrame(page);
    const down = await countColour(page, COLOURS.achieved);
    assert.ok(down.bottom > down.top, `the achieved curve sits low (${JSON.stringify(down)})`);
    await page.close();
  });
});

describe("curves", () => {
  const opacity = (page) => page.evaluate(() => Number(getComputedStyle(document.querySelector("#plot")).opacity));
  const settled = (page, dimmed) => page.waitForFunction((d) => {
    const o = Number(getComputedStyle(document.querySelector("#plot")).opacity);
    return d ? o < 0.5 : o === 1;
  }, dimmed);

  it("a payload draws target, achieved response and bands where they belong", async () => {
    const page = await openPage();
    for (const rgb of Object.values(COLOURS))
      assert.equal((await countColour(page, rgb)).total, 0, "nothing drawn before the first payload");

    await emit(page, "qvn/curves", curvesPayload({ phon: 14, outDb: -4, effectivePhon: 18 }));
    await nextFrame(page);
    const up = {};
    for (const [k, rgb] of Object.entries(COLOURS)) up[k] = await countColour(page, rgb);
    assert.ok(up.achieved.total > 300, `achieved drawn (${up.achieved.total} px)`);
    assert.ok(up.target.total > 100, `target drawn (${up.target.total} px)`);
    assert.ok(up.band.total > 14 * 4, `band markers drawn (${up.band.total} px)`);
    assert.ok(up.target.top > 0 && up.target.bottom === 0, `boost is drawn upwards (${JSON.stringify(up.target)})`);
    assert.equal(await page.locator("#effective").textContent(), "effective +18.0 phon");

    await emit(page, "qvn/curves", curvesPayload({ phon: -24, outDb: 0, effectivePhon: -24 }));
    await nextFrame(page);
    const down = await countColour(page, COLOURS.target);
    assert.ok(down.bottom > 0 && down.top === 0, `cut is drawn downwards (${JSON.stringify(down)})`);
    assert.equal(await page.locator("#effective").textContent(), "effective \u221224.0 phon");

    // A malformed payload keeps the last good picture.
    await emit(page, "qvn/curves", { freqs: [20, 20000], targetDb: [0], achievedDb: [0, 0] });
    await nextFrame(page);
    assert.deepEqual(await countColour(page, COLOURS.target), down);
    assert.deepEqual(page.problems, []);
    await page.close();
  });

  // Unlinked, the target shows each side's level; the readout gives both, and pointing at the plot
  // tells what is there.
  it("unlinked: the target and the readout show both sides", async () => {
    const page = await openPage({ initial: { comp_link: false, comp_lo: 30, comp_hi: -20 } });
    await emit(page, "qvn/curves", curvesPayload({ effectivePhon: 30, effectiveHighPhon: -20 }));
    await nextFrame(page);
    assert.equal(await page.locator("#effective").textContent(), "effective +30.0 \u00b7 \u221220.0 phon");
    const tipAt = async (fraction) => {
      const box = await page.locator("#plot").boundingBox();
      // Low in the plot, clear of the band markers.
      await page.mouse.move(box.x + 34 + (box.width - 44) * fraction, box.y + box.height * 0.85);
      return page.locator("#plot-tip").textContent();
    };
    const number = (text, word) => Number(text.match(new RegExp(`${word} ([+\u2212]?[\\d.]+)`))[1].replace("\u2212", "-"));
    const bass = await tipAt(0.1), treble = await tipAt(0.9);
    assert.ok(number(bass, "target") > 5, `boost in the bass: ${bass}`);
    assert.ok(number(treble, "target") < 0, `cut in the treble: ${treble}`);
    assert.match(treble, /achieved/);
    await page.close();
  });

  it("pointing at a band marker names the band", async () => {
    const page = await openPage();
    const payload = curvesPayload({ effectivePhon: 20 });
    await emit(page, "qvn/curves", payload);
    await nextFrame(page);
    // Band 1 sits at 25 Hz; find its marker by scanning across the plot at its height.
    const box = await page.locator("#plot").boundingBox();
    let text = "";
    for (let dy = 0; dy < box.height && !text.startsWith("Band"); dy += 2) {
      await page.mouse.move(box.x + 34 + (box.width - 44) * Math.log10(25 / 20) / 3, box.y + dy);
      text = (await page.locator("#plot-tip").isVisible()) ? await page.locator("#plot-tip").textContent() : "";
    }
    assert.match(text, /^Band 1 \(low\): 25 Hz, \+[\d.]+ dB, Q 1\.41$/);
    await page.close();
  });

  it("before anything is designed the target shows alone", async () => {
    const page = await openPage();
    await emit(page, "qvn/curves", curvesPayload({ effectivePhon: 20, designed: false }));
    await nextFrame(page);
    assert.ok((await countColour(page, COLOURS.target)).total > 100, "target drawn");
    assert.equal((await countColour(page, COLOURS.achieved)).total, 0, "no achieved response yet");
    assert.equal((await countColour(page, COLOURS.band)).total, 0, "no bands yet");
    await page.close();
  });

  it("the range follows the curves, or stays where it is put", async () => {
    const page = await openPage();
    const top = async () => (await countColour(page, COLOURS.target)).top;
    await emit(page, "qvn/curves", curvesPayload({ effectivePhon: 4 }));
    await nextFrame(page);
    assert.ok(await top() > 0, "auto: a 4 dB boost reaches the top third (+-6 dB)");
    await page.locator('[data-range="42"]').click();
    await nextFrame(page);
    assert.equal(await top(), 0, "+-42 dB: the same boost stays low");
    assert.equal(await page.locator('[data-range="42"]').getAttribute("aria-pressed"), "true");
    await page.locator('[data-range="auto"]').click();
    await emit(page, "qvn/curves", curvesPayload({ effectivePhon: 30 }));
    await nextFrame(page);
    const big = await countColour(page, COLOURS.target);
    assert.ok(big.top > 0 && big.total > 100, "auto grows with the curves");
    await page.close();
  });

  it("every range labels its lines evenly on both sides of 0 dB, 0 dB included", async () => {
    const page = await openPage();
    await page.evaluate(() => {
      window.__labels = [];
      const fill = CanvasRenderingContext2D.prototype.fillText;
      CanvasRenderingContext2D.prototype.fillText = function (text, ...a) { window.__labels.push(text); return fill.call(this, text, ...a); };
    });
    const m = "\u2212";
    for (const [range, want] of [["6", ["+4", "+2", "0", `${m}2`, `${m}4`]], ["12", ["+9", "+6", "+3", "0", `${m}3`, `${m}6`, `${m}9`]],
                                 ["24", ["+18", "+12", "+6", "0", `${m}6`, `${m}12`, `${m}18`]], ["42", ["+36", "+24", "+12", "0", `${m}12`, `${m}24`, `${m}36`]]]) {
      await page.evaluate(() => { window.__labels.length = 0; });
      await page.locator(`[data-range="${range}"]`).click();
      await nextFrame(page);
      const dbLabels = (await page.evaluate(() => window.__labels)).filter((t) => /^([+\u2212]\d+|0)$/.test(t));
      assert.deepEqual(dbLabels.sort(), want.sort(), `\u00b1${range} dB`);
    }
    await page.close();
  });

  it("the same curves again draw nothing", async () => {
    const page = await openPage();
    await emit(page, "qvn/curves", curvesPayload({ effectivePhon: 12 }));
    await nextFrame(page);
    await page.evaluate(() => {
      window.__clears = 0;
      const clear = CanvasRenderingContext2D.prototype.clearRect;
      CanvasRenderingContext2D.prototype.clearRect = function (...a) { ++window.__clears; return clear.apply(this, a); };
    });
    await emit(page, "qvn/curves", curvesPayload({ effectivePhon: 12 }));
    await nextFrame(page);
    assert.equal(await page.evaluate(() => window.__clears), 0, "unchanged: no redraw");
    await emit(page, "qvn/curves", curvesPayload({ effectivePhon: 13 }));
    await nextFrame(page);
    assert.equal(await page.evaluate(() => window.__clears), 1, "changed: one redraw");
    await page.close();
  });

  it("draws at device resolution on a high-density screen", async () => {
    const page = await openPage({ scale: 2 });
    await emit(page, "qvn/curves", curvesPayload({ phon: 20, effectivePhon: 20 }));
    await page.waitForFunction(() => {
      const c = document.querySelector("#plot");
      return Math.abs(c.width - c.getBoundingClientRect().width * 2) <= 2;
    });
    await nextFrame(page);
    assert.ok((await countColour(page, COLOURS.achieved)).total > 600, "redrawn at the new resolution");
    await page.close();
  });

  it("bypass dims the plot, from the switch and from the payload", async () => {
    const page = await openPage();
    await emit(page, "qvn/curves", curvesPayload({ phon: 20, effectivePhon: 20 }));
    assert.equal(await opacity(page), 1);
    await page.locator(toggle("bypass")).click();
    await settled(page, true);
    await emit(page, "qvn/curves", curvesPayload({ phon: 20, effectivePhon: 20, bypass: false }));
    await settled(page, false);
    await emit(page, "qvn/curves", curvesPayload({ phon: 20, effectivePhon: 20, bypass: true }));
    await settled(page, true);
    assert.ok(await page.locator(".bypassed-note").isVisible(), "says it is bypassed");
    await page.close();
  });
});

describe("meters", () => {
  // What a meter row shows: the lit share of its bar (up to the track's colour), where its hold mark
  // ends, the held peak, the loudness, the clip light. The bar is read from a screenshot of it, as
  // the page composes it.
  const row = async (page, side) => {
    const png = await page.locator(`[data-meter="${side}"] .meter-bar`).screenshot();
    return page.evaluate(async ([s, base64]) => {
      const r = document.querySelector(`[data-meter="${s}"]`);
      const image = new Image();
      image.src = `data:image/png;base64,${base64}`;
      await image.decode();
      const copy = document.createElement("canvas");
      [copy.width, copy.height] = [image.width, image.height];
      const ctx = copy.getContext("2d", { willReadFrequently: true });
      ctx.drawImage(image, 0, 0);
      const { data, width } = ctx.getImageData(0, image.height >> 1, image.width, 1);
      const css = getComputedStyle(document.documentElement);
      const rgb = (name) => css.getPropertyValue(`--${name}`).trim().match(/\w\w/g).map((h) => parseInt(h, 16));
      const is = (x, [r, g, b]) => Math.abs(data[4 * x] - r) + Math.abs(data[4 * x + 1] - g) + Math.abs(data[4 * x + 2] - b) < 12;
      const track = rgb("meter-track"), hold = [214, 214, 214];
      let lit = 0, held = null;
      while (lit < width && !is(lit, track)) ++lit;
      for (let x = 0; x < width; ++x) if (is(x, hold)) held = x + 1;
      return {
        lit: lit / width,
        hold: held === null ? null : held / width,
        peak: r.querySelector(".meter-peak").textContent,
        lufs: r.querySelector(".meter-lufs").textContent,
        clip: r.querySelector(".meter-clip").classList.contains("lit"),
      };
    }, [side, png.toString("base64")]);
  };
  const delta = (page) => page.locator(".meter-delta").textContent();
  const play = async (page, blocks) => {
    for (const b of blocks) await emit(page, "qvn/meters", RECORDED[b]);
    await nextFrame(page);
  };

  it("show a recorded signal: bars, held peaks, loudness and its change", async () => {
    const page = await openPage();
    assert.deepEqual(await row(page, "input"), { lit: 0, hold: null, peak: "\u2013 dB", lufs: "\u2013 LUFS", clip: false });
    await play(page, [0, 60, 180]);
    // Figures change at most five times a second: wait for the last ones.
    await page.waitForFunction(() => document.querySelector('[data-meter="output"] .meter-lufs').textContent === "\u221214.3 LUFS");
    const input = await row(page, "input");
    assert.ok(Math.abs(input.lit - 0.8) < 0.01, `-12 dBFS lights 80 % of a 60 dB bar (${input.lit})`);
    assert.equal(input.peak, "\u221212.0 dB");
    assert.equal(input.lufs, "\u221214.4 LUFS");
    assert.equal((await row(page, "output")).lufs, "\u221214.3 LUFS");
    assert.equal(await delta(page), "\u0394 +0.1 LU");
    assert.equal(input.clip, false);
    assert.deepEqual(page.problems, []);
    await page.close();
  });

  it("a clip stays lit until clicked; after the signal the bars fall back", async () => {
    const page = await openPage();
    await play(page, [180, 201, 240]);
    for (const side of ["input", "output"]) {
      const r = await row(page, side);
      assert.equal(r.lit, 1, `${side}: full scale fills the bar`);
      assert.equal(r.clip, true, `${side}: clipped`);
    }
    // Figures change at most five times a second: wait for the last ones.
    await page.waitForFunction(() => document.querySelector('[data-meter="output"] .meter-peak').textContent === "+2.5 dB");

    await play(page, [303, 390]);
    const settled = (r) => r.lit === 0 && r.hold === null && r.peak === "\u2013 dB";
    for (let i = 0; i < 100 && !settled(await row(page, "input")); ++i) await page.waitForTimeout(100);
    const silent = await row(page, "input");
    assert.ok(settled(silent), `the bar and its hold mark fall back (${JSON.stringify(silent)})`);
    assert.equal(silent.clip, true, "the clip light waits for the user");
    assert.equal(silent.lufs, "\u22123.2 LUFS", "the loudness still holds the last 3 s");
    await page.locator('[data-meter="input"] .meter-clip').click();
    assert.equal((await row(page, "input")).clip, false);
    assert.equal((await row(page, "output")).clip, true, "each side has its own light");
    await page.close();
  });

  it("a malformed payload changes nothing", async () => {
    const page = await openPage();
    await play(page, [60]);
    // The figures may follow the bars by a frame or two: take the state once both are shown.
    await page.waitForFunction(() => ![".meter-peak", ".meter-lufs"].some((f) =>
      document.querySelector(`[data-meter="input"] ${f}`).textContent.startsWith("\u2013")));
    const before = await row(page, "input");
    for (const bad of [null, 3, {}, { input: { peakDb: "loud" }, output: RECORDED[60].output }])
      await emit(page, "qvn/meters", bad);
    await nextFrame(page);
    assert.deepEqual(await row(page, "input"), before);
    assert.deepEqual(page.problems, []);
    await page.close();
  });
});

describe("text", () => {
  // The longest figures each place can show, in both faces of the compensation group.
  const fitCheck = fs.readFileSync(path.join(here, "text-fit.js"), "utf8");
  const longest = { phon: -40, comp_lo: -40, comp_hi: -39.5, input_trim: -24, output_gain: -4, mode: true, bypass: true,
                    contours: 1, safety: true, ceiling: -12 };
  const curves = { ...curvesPayload({ phon: -40, effectivePhon: -40, effectiveHighPhon: -39.5, outDb: -4, bypass: true }), latencySamples: 32768 };
  const meters = {
    input: { peakDb: -59.9, shortTermLufs: -59.9, clipped: true },
    output: { peakDb: -19.9, shortTermLufs: -19.9, clipped: true, reductionDb: 19.9 },
  };
  for (const scale of [1, 1.5, 2])
    for (const linked of [true, false])
      it(`at ${scale}x, ${linked ? "linked" : "unlinked"}: no text wraps, spills or runs into other text`, async () => {
        const page = await openPage({ initial: { ...longest, comp_link: linked }, scale });
        await emit(page, "qvn/curves", linked ? { ...curves, effectiveHighPhon: -40 } : curves);
        await emit(page, "qvn/meters", meters);
        // The figures change at most five times a second.
        await page.waitForFunction(() => document.querySelector(".meter-delta").textContent !== "");
        const problems = await page.evaluate(fitCheck);
        fs.mkdirSync(path.dirname(screenshotPath), { recursive: true });
        await page.screenshot({ path: screenshotPath.replace(/\.png$/, `-longest-${linked ? "linked" : "unlinked"}-${scale}x.png`) });
        assert.deepEqual(problems, []);
        await page.close();
      });
});

describe("layout", () => {
  const fits = (page) => page.evaluate(() => {
    const { innerWidth: w, innerHeight: h } = window;
    const out = [...document.querySelectorAll(".knob:not([hidden] *), .switch, #plot, .icon")]
      .filter((e) => e.offsetParent !== null)
      .map((e) => [e.dataset.slider || e.dataset.toggle || e.id || e.className, e.getBoundingClientRect()])
      .filter(([, r]) => r.left < 0 || r.top < 0 || r.right > w + 0.5 || r.bottom > h + 0.5)
      .map(([n]) => n);
    return { out, scroll: document.documentElement.scrollWidth > w || document.documentElement.scrollHeight > h };
  });

  it("fits the editor and grows with it", async () => {
    const page = await openPage({ initial: { comp_link: false } });
    assert.deepEqual(await fits(page), { out: [], scroll: false });
    const small = await page.locator("#plot").boundingBox();
    await page.setViewportSize({ width: 1000, height: 555 });
    await nextFrame(page);
    assert.deepEqual(await fits(page), { out: [], scroll: false });
    const large = await page.locator("#plot").boundingBox();
    assert.ok(large.width > small.width + 100 && large.height > small.height + 60,
              `plot grows (${small.width}x${small.height} -> ${large.width}x${large.height})`);
    await page.close();
  });

  for (const [from, to] of [[{ width: 800, height: 444 }, { width: 1000, height: 555 }],
                            [{ width: 1000, height: 555 }, { width: 800, height: 444 }]])
    it(`the size button asks for ${to.width} x ${to.height} at ${from.width} x ${from.height}`, async () => {
      const page = await openPage({ viewport: from });
      await clearSent(page);
      await page.locator("#size").click();
      assert.deepEqual(await sentOn(page, "qvn/setEditorSize"), [to]);
      await page.close();
    });

  it("screenshot", async () => {
    const page = await openPage({ initial: { phon: 8, output_gain: -4, out_auto_makeup: true } });
    await emit(page, "qvn/curves", curvesPayload({ phon: 8, outDb: -4, effectivePhon: 12 }));
    await nextFrame(page);
    fs.mkdirSync(path.dirname(screenshotPath), { recursive: true });
    await page.screenshot({ path: screenshotPath });
    assert.ok(fs.statSync(screenshotPath).size > 10000, "screenshot written");
    await page.close();

    // The other face: unlinked, linear phase, bypassed.
    const other = await openPage({ initial: { comp_link: false, comp_lo: 15, comp_hi: -15, mode: true, bypass: true } });
    await emit(other, "qvn/curves", curvesPayload({ phon: 0, effectivePhon: 15, effectiveHighPhon: -15, bypass: true }));
    await nextFrame(other);
    const otherPath = screenshotPath.replace(/\.png$/, "") + "-unlinked-bypassed.png";
    await other.waitForTimeout(300); // let the dimming transition finish for the picture
    await other.screenshot({ path: otherPath });
    await other.close();
  });
});
