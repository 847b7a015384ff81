/*
 * Assembles JavaScript source text for a browser page to run, and turns the answer of the
 * page-read script into plain text. The read, describe, click and type builders open an arrow
 * function, declare their arguments as constants and append fragments that share its scope; the
 * last fragment closes and calls it. Order therefore matters: constants, shared helpers, locator,
 * describing functions, body. Between scripts the page itself carries the state: reading writes
 * the numbers the locator looks up later, and typing with an enter guard leaves a listener that
 * the outcome script collects.
 */
#include "tools/browser_scripts.h"

#include "platform/json_fields.h"

namespace {
// The first source that is not the empty text; the helper every script shares.
constexpr std::string_view kFirstText = R"JS(
  const firstText = (sources) => {
    for (const s of sources) if (s !== null && s !== undefined && s !== '') return String(s);
    return '';
  };
  const tidy = (t) => t.trim().replace(/\s+/g, ' ').slice(0, 80);
)JS";

// Old refs are cleared from the whole document before numbering, so a number names one element at
// most; when the selector matches nothing the script ends earlier and the old refs stay. The
// selector narrows only the text: elements are listed from the whole document. Skipped elements
// use up no number, so refs run from 1 without gaps, up to 80. A text of 12 characters with
// maxChars 10 gives its first 10 and truncated true.
constexpr std::string_view kReadBody = R"JS(
  let part = document.body;
  if (selector !== null) {
    part = document.querySelector(selector);
    if (!part) return {error: 'No element matches ' + selector};
  }
  for (const el of document.querySelectorAll('[data-kva-ref]')) el.removeAttribute('data-kva-ref');
  const wanted = 'a[href],button,input,textarea,select,summary,[role=button],[role=link],[role=tab],' +
      '[role=menuitem],[contenteditable=""],[contenteditable=true]';
  const lines = [];
  for (const el of document.querySelectorAll(wanted)) {
    if (lines.length >= 80) break;
    const box = el.getBoundingClientRect();
    if (box.width === 0 || box.height === 0) continue;
    const style = getComputedStyle(el);
    if (style.visibility === 'hidden' || style.display === 'none' || el.type === 'hidden') continue;
    const number = lines.length + 1;
    el.setAttribute('data-kva-ref', String(number));
    const tag = el.tagName.toLowerCase();
    const typeAttr = el.getAttribute('type');
    const password = tag === 'input' && (typeAttr || '').toLowerCase() === 'password';
    const label = password ? '(password field)' : tidy(firstText([el.getAttribute('aria-label'), el.innerText,
        tag === 'input' ? el.value : null, el.getAttribute('placeholder'), el.getAttribute('title'),
        el.getAttribute('name')]));
    const kind = tag === 'a' ? 'link' : tag === 'input' ? (typeAttr === null ? 'input' : 'input:' + typeAttr.toLowerCase()) : tag;
    let line = '[' + number + '] ' + kind + ' "' + label + '"';
    if (tag === 'a') line += ' -> ' + String(el.href).slice(0, 140);
    lines.push(line);
  }
  const text = (part ? (part.innerText || '') : '').replace(/\n{3,}/g, '\n\n').trim();
  return {title: document.title, url: location.href, text: text.slice(0, maxChars),
          truncated: text.length > maxChars, elements: lines};
})()
)JS";

// Each way of finding the element is tried only if the ones before found nothing, so an outdated
// ref can still fall through to the selector and then to the text. A ref such as "[12]" is cut to
// 12, which also keeps quotes out of the attribute query. Text matching takes the first candidate
// in document order that contains the wanted text: "save" picks "Save as" if that stands before
// "Save". The function stays open, with el set for the fragments that follow.
constexpr std::string_view kLocatorBody = R"JS(
  let el = null;
  if (ref !== null && ref !== '') {
    const digits = ref.replace(/[^0-9]/g, '');
    el = document.querySelector('[data-kva-ref="' + digits + '"]');
  }
  if (!el && typeof selector === 'string' && selector !== '') el = document.querySelector(selector);
  if (!el && typeof textMatch === 'string' && textMatch !== '') {
    const want = textMatch.trim().toLowerCase();
    const candidates = 'a,button,input[type=submit],input[type=button],[role=button],[role=link],summary,label';
    for (const c of document.querySelectorAll(candidates)) {
      const t = firstText([c.innerText, c.value, c.getAttribute('aria-label')]).trim().toLowerCase();
      if (t !== '' && (t === want || t.includes(want))) { el = c; break; }
    }
  }
  if (!el) return {error: 'Element not found. Call browser_read to refresh the element list (refs change after the page changes).'};
)JS";

// What the tools judge an element by. A secret field's value never becomes its label: the label is shown in
// approvals and to the model.
constexpr std::string_view kDescribeFunction = R"JS(
  const describe = (el) => {
    const tag = el.tagName.toLowerCase();
    const type = (el.getAttribute('type') || '').toLowerCase();
    const form = el.form || el.closest('form');
    const submit = (tag === 'button' && (type === '' || type === 'submit') && !!form) ||
        (tag === 'input' && (type === 'submit' || type === 'image'));
    const autocomplete = (el.getAttribute('autocomplete') || '').toLowerCase();
    const name = el.getAttribute('name') || '';
    const secret = type === 'password' || autocomplete.includes('password') || autocomplete.startsWith('cc-') ||
        /card.?number|cvc|cvv/i.test(name);
    const label = tidy(firstText([el.getAttribute('aria-label'), el.innerText, secret ? null : el.value,
        el.getAttribute('placeholder')]));
    const editable = tag === 'input' || tag === 'textarea' || el.isContentEditable;
    return {tag, type, submit, secret, label, editable};
  };
  // Which of the judged properties of the element differ from what was judged earlier: the first of
  // "secret", "editable", "submit", "label" that does, or null. Checked in the same task that then acts,
  // so the page's script cannot change the element between the check and the act.
  const differs = (now) => {
    if (expected === null) return null;
    for (const key of ['secret', 'editable', 'submit', 'label'])
      if (key in expected && expected[key] !== now[key]) return key;
    return null;
  };
)JS";

// Closes the function that browser_element_locator opened, and needs its el. It only reads: no
// scrolling, no focus.
constexpr std::string_view kDescribeBody = R"JS(
  return describe(el);
})()
)JS";

// The check comes last before the act, after the scrolling and focusing that a page's handlers may answer.
constexpr std::string_view kClickBody = R"JS(
  el.scrollIntoView({block: 'center'});
  const changed = differs(describe(el));
  if (changed !== null) return {changed};
  el.click();
  return {ok: true};
})()
)JS";

// Typing happens inside the script, right after the check: the page gets no turn between them.
constexpr std::string_view kTypeBody = R"JS(
  el.scrollIntoView({block: 'center'});
  el.focus();
  if (clear) {
    const tag = el.tagName.toLowerCase();
    if ((tag === 'input' || tag === 'textarea') && typeof el.select === 'function') {
      el.select();
    } else if (el.isContentEditable) {
      const range = document.createRange();
      range.selectNodeContents(el);
      const selection = getSelection();
      selection.removeAllRanges();
      selection.addRange(range);
    }
  }
  const changed = differs(describe(el));
  if (changed !== null) return {changed};
  const active = document.activeElement;
  if (!(active === el || el.contains(active))) return {error: 'That element could not be focused'};
  const typed = text === '' ? (!clear || document.execCommand('delete')) : document.execCommand('insertText', false, text);
  if (!typed) return {error: 'The browser did not take the text'};
  if (enterGuard !== null) {
    // The Enter key that follows goes to whatever has the focus when it arrives: it is let through only to
    // this element, still a text field and no secret one (its label now holds the typed text), and the
    // outcome is left for the tools under a name only they know.
    const guard = (event) => {
      if (event.key !== 'Enter') return;
      window.removeEventListener('keydown', guard, true);
      const now = describe(el);
      const kept = event.target instanceof Node && el.contains(event.target) && !now.secret && now.editable;
      if (!kept) {
        event.preventDefault();
        event.stopImmediatePropagation();
      }
      window[enterGuard] = kept ? 'passed' : 'refused';
    };
    window.addEventListener('keydown', guard, true);
    window[enterGuard] = guard;
  }
  return {ok: true};
})()
)JS";

// An absent text becomes the bare word null, which the fragments test for; a present one becomes a
// quoted literal with its quotes and line breaks escaped, so it cannot end the constant early.
std::string literal(const std::optional<std::string>& text) { return text ? json_dump(Json(*text)) : "null"; }

// "ref" as the digits of an unsigned integer or as a text; anything else counts as absent.
std::optional<std::string> ref_arg(const Json& input) {
  if (!input.is_object() || !input.contains("ref")) return std::nullopt;
  const Json& ref = input["ref"];
  if (ref.is_number_unsigned()) return std::to_string(ref.get<std::uint64_t>());
  // A non-negative number held as a signed integer counts too; -3 and 2.5 match no branch and end
  // as absent.
  if (ref.is_number_integer() && ref.get<std::int64_t>() >= 0) return std::to_string(ref.get<std::int64_t>());
  if (ref.is_string()) return ref.get<std::string>();
  return std::nullopt;
}
}  // namespace

// maxChars is counted by the page in JavaScript's UTF-16 units, not in bytes of the C++ string.
std::string browser_read_script(const std::optional<std::string>& selector, std::size_t max_chars) {
  return "(() => {\n  const selector = " + literal(selector) + ";\n  const maxChars = " + std::to_string(max_chars) + ";" +
         std::string(kFirstText) + std::string(kReadBody);
}

// The result is not a complete script: the caller must append a body that closes the function. A
// numeric ref goes in as a text, since the locator calls replace on it.
std::string browser_element_locator(const Json& input) {
  return "(() => {\n  const ref = " + literal(ref_arg(input)) + ";\n  const selector = " +
         literal(json_raw_str_arg(input, "selector")) + ";\n  const textMatch = " +
         literal(json_raw_str_arg(input, "text_match")) + ";" + std::string(kFirstText) + std::string(kLocatorBody);
}

std::string browser_describe_script(const Json& input) {
  return browser_element_locator(input) + "  const expected = null;" + std::string(kDescribeFunction) + std::string(kDescribeBody);
}

// Only keys present in `expected` are compared, and a JSON null switches the check off. With
// {"label": "Save"} and an element now labelled "Delete", the answer is {changed: 'label'} and no
// click happens, though the page has already been scrolled.
std::string browser_click_script(const Json& input, const Json& expected) {
  return browser_element_locator(input) + "  const expected = " + json_dump(expected) + ";" + std::string(kDescribeFunction) +
         std::string(kClickBody);
}

// Clearing only selects the old content, which the inserted text then replaces; if the check finds
// a change, that content is still there. An empty `text` with `clear` deletes the selection, and
// without it types nothing and succeeds. The enter guard is installed only after the typing has
// succeeded.
std::string browser_type_script(const Json& input, const Json& expected, std::string_view text, bool clear,
                                const std::optional<std::string>& enter_guard) {
  return browser_element_locator(input) + "  const expected = " + json_dump(expected) + ";\n  const text = " +
         json_dump(Json(std::string(text))) + ";\n  const clear = " + (clear ? "true" : "false") + ";\n  const enterGuard = " +
         literal(enter_guard) + ";" + std::string(kDescribeFunction) + std::string(kTypeBody);
}

// A check that no Enter reached is taken away, so it cannot stand in a later key's way.
std::string browser_enter_outcome_script(const std::string& enter_guard) {
  const std::string name = literal(enter_guard);
  // The value is read before it is deleted, so a second call answers null. A function still there
  // means no Enter came; removing it needs the same capture flag it was added with.
  return "(() => {\n  const left = window[" + name + "];\n  delete window[" + name +
         "];\n  if (typeof left === 'function') window.removeEventListener('keydown', left, true);\n"
         "  return {outcome: typeof left === 'string' ? left : null};\n})()";
}

std::expected<std::string, std::string> browser_page_text(const Json& result) {
  if (auto error = json_raw_str_arg(result, "error")) return std::unexpected(*error);
  std::string text = "Title: " + json_str_arg(result, "title") + "\nURL: " + json_str_arg(result, "url") + "\n\n" +
                     json_str_arg(result, "text");
  if (json_flag_arg(result, "truncated"))
    text += "\n… (text truncated; use browser_read with a selector for a part of the page)";
  std::string lines;
  // Kept apart from `lines` because a first line without characters still counts and still needs a
  // separator after it.
  bool any = false;
  if (result.is_object() && result.contains("elements") && result["elements"].is_array()) {
    for (const Json& line : result["elements"]) {
      // Skipping an entry does not renumber the others: each line carries its ref in its own text.
      if (!line.is_string()) continue;
      if (any) lines += '\n';
      lines += line.get<std::string>();
      any = true;
    }
  }
  if (any) text += "\n\nInteractive elements (pass ref to browser_click / browser_type):\n" + lines;
  return text;
}
