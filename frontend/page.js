"use strict";

// Page functions every page script uses: form state, element building,
// disabled state and change tracking.

const NAME_RULE = /^[a-zA-Z0-9][a-zA-Z0-9_.-]{0,14}$/;
const ACCOUNT_NAME_RULE = /^[a-zA-Z0-9][a-zA-Z0-9_.\-]{0,63}$/;

function errorCode(failure) {
  return (failure && (failure.code || failure.message)) || "ERROR";
}

function sessionActive(session) {
  return Boolean(session && !session.must_change);
}

// node builds an element: props are assigned as properties (dataset and
// attributes through their own keys), children are nodes or plain text.
function node(tag, props, ...children) {
  const element = document.createElement(tag);
  const { dataset, attributes, ...rest } = props || {};
  Object.assign(element, rest);
  Object.entries(dataset || {}).forEach(([key, value]) => {
    element.dataset[key] = value;
  });
  Object.entries(attributes || {}).forEach(([key, value]) => element.setAttribute(key, value));
  children.flat().forEach((child) => {
    if (child === null || child === undefined || child === false) return;
    element.append(child instanceof Node ? child : document.createTextNode(String(child)));
  });
  return element;
}

// control makes an element whose text is either fixed or a translation key
// that follows the language.
function control(tag, content, props) {
  const element = node(tag, props);
  if (content && typeof content === "object" && content.key) {
    element.dataset.i18n = content.key;
    element.textContent = t(content.key);
  } else if (content !== undefined && content !== null) {
    element.textContent = typeof content === "object" ? content.text : String(content);
  }
  return element;
}

// A labelled field: the label text follows the language.
function field(labelKey, input, ...extra) {
  return node("label", { className: "field" }, control("span", { key: labelKey }), input, ...extra);
}

function checkbox(labelKey, props) {
  const input = node("input", { type: "checkbox", ...props });
  const label =
    labelKey && typeof labelKey === "object" ? control("span", labelKey) : control("span", { key: labelKey });
  return { input, label: node("label", { className: "check" }, input, label) };
}

function button(key, onClick, props) {
  const element = control("button", typeof key === "string" ? { key } : key, { type: "button", ...props });
  if (onClick) element.addEventListener("click", onClick);
  return element;
}

// A button of one row of a list: its accessible name says what it acts on
// ("Edit wg0"); translate() keeps that name in the page's language.
function rowButton(key, rowName, onClick, props) {
  const element = button(key, onClick, props);
  element.dataset.row = rowName;
  nameRowButton(element);
  return element;
}

function nameRowButton(element) {
  element.setAttribute("aria-label", element.textContent + " " + element.dataset.row);
}

// The text of a key that the page builds from a prefix and a value.
function builtText(prefix, value) {
  return t(prefix + value);
}

function hasText(key) {
  return Object.hasOwn(shell.strings, key) || Object.hasOwn(shell.fallback, key);
}

function clearChildren(element) {
  if (element) element.replaceChildren();
}

function sortedTexts(list) {
  return [...(list || [])].sort();
}

// ---- Disabled state and change tracking ----

const disabledWishes = new WeakMap();
const changeTests = new Map(); // button -> { read, baseline }

function unchangedButton(element) {
  const test = changeTests.get(element);
  return Boolean(test && test.read() === test.baseline);
}

function setDisabled(element, wish) {
  if (!element) return;
  disabledWishes.set(element, Boolean(wish));
  applyDisabled(element, Boolean(wish) || unchangedButton(element));
}

function formValues(form) {
  return JSON.stringify(
    [...form.querySelectorAll("input, select, textarea")].map((input) =>
      input.type === "checkbox" ? input.checked : input.value,
    ),
  );
}

function reevaluate(form) {
  changeTests.forEach((test, element) => {
    if (test.form === form) setDisabled(element, disabledWishes.get(element));
  });
}

const trackedForms = new WeakSet();

function trackChanges(form, submitButton, reader) {
  const read = reader || (() => formValues(form));
  changeTests.set(submitButton, { form, read, baseline: read() });
  if (!trackedForms.has(form)) {
    trackedForms.add(form);
    form.addEventListener("input", () => reevaluate(form));
    form.addEventListener("change", () => reevaluate(form));
    form.addEventListener(
      "submit",
      (event) => {
        const stopped = [...changeTests.entries()].some(
          ([element, test]) => test.form === form && element.type === "submit" && element.hasAttribute("disabled"),
        );
        if (stopped) {
          event.preventDefault();
          event.stopImmediatePropagation();
        }
      },
      true,
    );
  }
  setDisabled(submitButton, disabledWishes.get(submitButton));
}

function resetChanges(submitButton) {
  changeTests.delete(submitButton);
  setDisabled(submitButton, disabledWishes.get(submitButton));
}

// A line beside a form's buttons that says why its save button is off.
function saveReasonLine() {
  return node("p", { className: "help save-reason", hidden: true });
}

// The reason as a key, so that it follows the language; "" hides the line.
function setSaveReason(line, key) {
  if (key) {
    line.dataset.i18n = key;
    line.textContent = t(key);
  } else {
    delete line.dataset.i18n;
    line.textContent = "";
  }
  line.hidden = !key;
}

// The reason as a text made of several keys; its form redraws it on a
// change of language.
function setSaveReasonText(line, text) {
  delete line.dataset.i18n;
  line.textContent = text || "";
  line.hidden = !text;
}

// The reason line of an editor whose problem is named once it was touched:
// before that the line says what keeps saving off, and unchanged is said too.
function editorSaveReason(line, hasIssue, issueShown, saveButton) {
  if (!line) return;
  const key = hasIssue ? (issueShown ? "" : "save_fix_fields") : unchangedButton(saveButton) ? "save_unchanged" : "";
  setSaveReason(line, key);
}

// ---- Lists kept in step with their data ----

const rowSignatures = new WeakMap(); // element -> { key, signature }

// The children of `container` become one element per item, in order. An
// item whose key and signature (the text of everything its row shows) are
// the same as before keeps its element, so that an unchanged row is never
// rebuilt and keeps the focus; only the rows that differ are built and put
// in place. build(item) makes the element of an item.
function syncList(container, items, build) {
  const kept = new Map();
  for (const child of container.children) {
    const known = rowSignatures.get(child);
    if (known) kept.set(known.key, { element: child, signature: known.signature });
  }
  const focused = document.activeElement;
  let refocus = null;
  const wanted = items.map((item) => {
    const old = kept.get(item.key);
    if (old && old.signature === item.signature) return old.element;
    const made = build(item);
    rowSignatures.set(made, { key: item.key, signature: item.signature });
    if (old && old.element.contains(focused)) refocus = { made, index: controlIndex(old.element, focused) };
    return made;
  });
  const keep = new Set(wanted);
  for (const child of [...container.children]) if (!keep.has(child)) child.remove();
  let cursor = container.firstElementChild;
  for (const element of wanted) {
    if (element === cursor) cursor = cursor.nextElementSibling;
    else container.insertBefore(element, cursor);
  }
  // A row rebuilt under the focus gives it to its own control at the same place.
  if (refocus) {
    const controls = refocus.made.querySelectorAll(LOCKABLE);
    const target = controls[Math.min(refocus.index, controls.length - 1)];
    if (target) target.focus({ preventScroll: true });
  }
}

function controlIndex(row, element) {
  return Math.max(0, [...row.querySelectorAll(LOCKABLE)].indexOf(element));
}

function reveal(element) {
  if (!element) return;
  const top = element.getBoundingClientRect().top;
  if (top < 0 || top > window.innerHeight - 80) {
    element.scrollIntoView({ behavior: "smooth", block: "start" });
  }
}

// ---- Field errors ----

// Each failing field's message stands right under it (after its label, so
// it is not part of the field's name) and is linked to it.
const fieldIssueLines = new WeakMap();
let fieldIssueSerial = 0;

function fieldIssueLine(input, anchor) {
  let line = fieldIssueLines.get(input);
  if (!line) {
    fieldIssueSerial += 1;
    const id = input.id ? input.id + "-issue" : "field-issue-" + fieldIssueSerial;
    line = node("p", { className: "field-error field-issue", id, hidden: true });
    (anchor || input.closest("label") || input).after(line);
    fieldIssueLines.set(input, line);
  }
  return line;
}

// text "" clears the field's message and its invalid mark.
function showFieldIssue(input, text, anchor) {
  const line = fieldIssueLine(input, anchor);
  line.textContent = text || "";
  line.hidden = !text;
  input.classList.toggle("invalid", Boolean(text));
  if (input.matches("input, select, textarea")) input.setAttribute("aria-invalid", text ? "true" : "false");
  const described = (input.getAttribute("aria-describedby") || "").split(" ").filter((id) => id && id !== line.id);
  if (text) described.push(line.id);
  if (described.length > 0) input.setAttribute("aria-describedby", described.join(" "));
  else input.removeAttribute("aria-describedby");
}

// Over-long input is refused with its limit named, never cut short.
function tooLongText(limit) {
  return pluralText("field_too_long", limit, { limit: String(limit) });
}

function longerThan(text, limit) {
  return [...String(text)].length > limit;
}

// ---- An open editor's values, kept across an ended session ----

// Each control of a form with a key that finds it again in the same editor
// built anew; passwords are never kept.
function draftControls(form) {
  const seen = new Map();
  return [...form.querySelectorAll("input, select, textarea")]
    .filter((element) => element.type !== "password" && element.type !== "file")
    .map((element) => {
      const base = (element.id || element.name || "") + "|" + (element.type === "checkbox" ? element.value : "");
      const count = seen.get(base) || 0;
      seen.set(base, count + 1);
      return { key: base + "|" + count, element };
    });
}

function formDraft(form) {
  return Object.fromEntries(
    draftControls(form).map(({ key, element }) => [key, element.type === "checkbox" ? element.checked : element.value]),
  );
}

// The values are put back as if typed, so the form checks them as usual.
function applyFormDraft(form, values) {
  if (!form || !values) return;
  draftControls(form).forEach(({ key, element }) => {
    if (!Object.hasOwn(values, key)) return;
    if (element.type === "checkbox") element.checked = Boolean(values[key]);
    else element.value = String(values[key]);
    element.dispatchEvent(new Event("input", { bubbles: true }));
    element.dispatchEvent(new Event("change", { bubbles: true }));
  });
}
