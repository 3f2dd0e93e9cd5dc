// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
//
// An expression for the page's layout tests, run in the page (headless Chromium, and WebKitGTK in the
// editor's end-to-end tests): a promise of the text the page shows that wraps onto a second line,
// spills out of its box, is cut off, runs into other text or comes closer than 4 px to a button it is
// not on, one description each; empty when all text fits. It measures what is shown, after two
// frames; it sets nothing itself.
(async () => {
  await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
  const label = (e) => {
    const name = e.id ? `#${e.id}` : e.classList.length ? `.${e.classList[0]}` : e.tagName.toLowerCase();
    const data = e.dataset.slider ?? e.dataset.toggle ?? e.dataset.meter ?? e.dataset.range;
    return data ? `${name}[${data}]` : name;
  };
  const path = (e) => {
    const parts = [];
    for (let n = e; n && n !== document.body && parts.length < 3; n = n.parentElement) parts.unshift(label(n));
    return parts.join(" > ");
  };
  const clips = (s) => s.overflowX !== "visible" || s.overflowY !== "visible" || /strict|content|paint/.test(s.contain);
  const problems = [];
  const shown = [];

  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const text = node.textContent.trim();
    const element = node.parentElement;
    if (!text || element.getClientRects().length === 0 || getComputedStyle(element).visibility === "hidden") continue;
    const range = document.createRange();
    range.selectNodeContents(node);
    const lines = new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.bottom)));
    if (lines.size > 1) problems.push(`"${text}" (${path(element)}) wraps onto ${lines.size} lines`);
    const box = range.getBoundingClientRect();
    shown.push({ element, text, box });

    const style = getComputedStyle(element);
    if (style.display !== "inline" && element.scrollWidth > element.clientWidth + 1)
      problems.push(`"${text}" (${path(element)}) is wider than its box (${element.scrollWidth} > ${element.clientWidth} px)`);
    for (let a = element; a; a = a.parentElement) {
      if (!clips(getComputedStyle(a))) continue;
      const r = a === document.documentElement || a === document.body
        ? { left: 0, top: 0, right: innerWidth, bottom: innerHeight } : a.getBoundingClientRect();
      if (box.left < r.left - 0.5 || box.right > r.right + 0.5 || box.top < r.top - 0.5 || box.bottom > r.bottom + 0.5)
        problems.push(`"${text}" (${path(element)}) is cut off by ${path(a)}`);
    }
  }

  // Text of one element running into text of another (not its own parent's or child's).
  for (let i = 0; i < shown.length; ++i)
    for (let j = i + 1; j < shown.length; ++j) {
      const [a, b] = [shown[i], shown[j]];
      if (a.element.contains(b.element) || b.element.contains(a.element)) continue;
      const across = Math.min(a.box.right, b.box.right) - Math.max(a.box.left, b.box.left);
      const down = Math.min(a.box.bottom, b.box.bottom) - Math.max(a.box.top, b.box.top);
      if (across > 0.5 && down > 0.5) problems.push(`"${a.text}" (${path(a.element)}) runs into "${b.text}" (${path(b.element)})`);
    }

  // Text crowding a button beside it.
  const buttons = [...document.querySelectorAll("button")].filter((b) => b.getClientRects().length && getComputedStyle(b).visibility !== "hidden");
  for (const { element, text, box } of shown)
    for (const button of buttons) {
      if (button.contains(element)) continue;
      const r = button.getBoundingClientRect();
      const down = Math.min(box.bottom, r.bottom) - Math.max(box.top, r.top);
      const apart = Math.max(r.left - box.right, box.left - r.right);
      if (down > 0.5 && apart < 4) problems.push(`"${text}" (${path(element)}) is ${apart.toFixed(1)} px from ${path(button)}`);
    }
  return problems;
})()
