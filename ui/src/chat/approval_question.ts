// An approval's question in the user's language. The back end asks in English, in one of a few fixed
// forms whose English texts are the catalogue's "asks" texts: the question's kind is the form it
// matches, its values (a command, a path, a label) are what the form's placeholders stand for, and the
// card shows the locale's text of that kind with those values. Where two forms match (a typed text's
// question also reads as the shorter form with " and submit" in its label), the one with more of its own
// words wins: the back end writes the most specific form that fits. A question no form matches, or whose
// values could be split in more than one way, is shown as the back end wrote it.
import { catalogue_keys, catalogue_text, type Catalogue } from "../i18n/catalogue";
import { english } from "../i18n/locales";

export interface ApprovalQuestion {
  key: string;  // the catalogue key of the form
  values: Record<string, string>;
}

interface Form {
  key: string;
  literal: number;  // how many characters of the form are its own words
  names: string[];
  lazy: RegExp;
  greedy: RegExp;
}

const PLACEHOLDER = /\{\{([A-Za-z0-9_]+)\}\}/g;
const escape = (text: string) => text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");

function form_of(key: string, text: string): Form {
  const names: string[] = [];
  const pieces = text.split(PLACEHOLDER);
  let lazy = "";
  let greedy = "";
  pieces.forEach((piece, i) => {
    if (i % 2 === 1) {
      names.push(piece);
      lazy += "([\\s\\S]*?)";
      greedy += "([\\s\\S]*)";
    } else {
      lazy += escape(piece);
      greedy += escape(piece);
    }
  });
  return { key, names, literal: pieces.filter((_, i) => i % 2 === 0).join("").length, lazy: new RegExp(`^${lazy}$`), greedy: new RegExp(`^${greedy}$`) };
}

let forms: Form[] | null = null;

function all_forms(): Form[] {
  forms ??= catalogue_keys((english as Catalogue).asks as Catalogue)
    .map((k) => form_of(`asks.${k}`, catalogue_text(english, `asks.${k}`)!))
    .sort((a, b) => b.literal - a.literal);
  return forms;
}

// The form and values of a back-end question, or null when none reads it in exactly one way.
export function approval_question(question: string): ApprovalQuestion | null {
  for (const form of all_forms()) {
    const lazy = form.lazy.exec(question);
    if (!lazy) continue;
    // With one value the reading is unique; with more, the shortest and the longest first values must
    // agree, or a value holding the form's own words could be read into the wrong place.
    const greedy = form.greedy.exec(question)!;
    if (lazy.slice(1).some((v, i) => v !== greedy[i + 1])) return null;
    return { key: form.key, values: Object.fromEntries(form.names.map((name, i) => [name, lazy[i + 1]])) };
  }
  return null;
}

// Characters that show as nothing or as an unusual blank, and controls other than the line break: each is
// written as \u{hhhh} so that nothing in what the user approves is out of sight.
const HIDDEN_CHARS =
  /[\u0000-\u0009\u000b-\u001f\u007f-\u00a0\u00ad\u034f\u061c\u115f\u1160\u1680\u17b4\u17b5\u180b-\u180f\u2000-\u200f\u2028-\u202f\u205f-\u206f\u3000\u3164\ufe00-\ufe0f\ufeff\uffa0\ufff0-\ufffb]|[\udb40-\udb43][\udc00-\udfff]/g;

// The text of an approval with hidden characters escaped and long runs of blanks counted, so that no
// part of it can be pushed out of view.
export function approval_visible(text: string): string {
  return text
    .replace(HIDDEN_CHARS, (c) => `\\u{${(c.codePointAt(0) ?? 0).toString(16).padStart(4, "0")}}`)
    .replace(/ {8,}/g, (run) => `[${run.length} spaces]`);
}

// The question in the user's language when its form is known, its values made visible as above; else the
// back end's own question.
export function approval_shown(question: string, t: (key: string, values?: Record<string, unknown>) => string): string {
  const known = approval_question(question);
  if (!known) return approval_visible(question);
  return t(known.key, Object.fromEntries(Object.entries(known.values).map(([name, value]) => [name, approval_visible(value)])));
}
