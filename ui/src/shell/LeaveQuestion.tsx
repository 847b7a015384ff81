// The interface's own question before unsaved edits are dropped (platform/leave_guard.ts), for every way
// out, the window's close included: a title, the question and two buttons that say what they do, in the
// interface's language. It stands above everything else, a dialog already open included: "Keep editing"
// has the focus, Escape keeps editing, Tab goes round the two buttons, and no other key handler of the
// page hears a key while it is open. The control that had the focus gets it back.
import { useEffect, useRef, useState } from "preact/hooks";
import { Button } from "../components/Button";
import { useI18n } from "../i18n/provider";
import { leave_question_answer, leave_question_open, leave_question_watch } from "../platform/leave_guard";

function useQuestionOpen(): boolean {
  const [open, setOpen] = useState(leave_question_open);
  useEffect(() => leave_question_watch(() => setOpen(leave_question_open())), []);
  return open;
}

export function LeaveQuestion() {
  const open = useQuestionOpen();
  return open ? <QuestionBox /> : null;
}

function QuestionBox() {
  const { t } = useI18n();
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const before = document.activeElement as HTMLElement | null;
    box.current?.querySelector<HTMLElement>("[data-testid=leave-keep]")?.focus();
    const on_key = (e: KeyboardEvent) => {
      e.stopPropagation();
      if (e.key === "Escape" && !e.isComposing) {
        e.preventDefault();
        leave_question_answer(false);
      } else if (e.key === "Tab" && box.current) {
        const buttons = [...box.current.querySelectorAll<HTMLElement>("button")];
        const at = buttons.indexOf(document.activeElement as HTMLElement);
        e.preventDefault();
        buttons[(at + (e.shiftKey ? buttons.length - 1 : 1) + buttons.length) % buttons.length]?.focus();
      }
    };
    // Heard before any other handler of the page, which would otherwise close a dialog under this one.
    window.addEventListener("keydown", on_key, true);
    return () => {
      window.removeEventListener("keydown", on_key, true);
      if (before && before.isConnected) before.focus();
    };
  }, []);
  return (
    <div class="dialog-layer leave-layer" data-testid="leave-question">
      <div
        ref={box}
        class="dialog-box shadow-pop"
        role="alertdialog"
        aria-modal="true"
        aria-labelledby="leave-title"
        aria-describedby="leave-text"
      >
        <h2 id="leave-title" class="dialog-title">
          {t("common.leaveTitle")}
        </h2>
        <p id="leave-text" class="leave-text">
          {t("skills.discardConfirm")}
        </p>
        <div class="leave-actions">
          <Button variant="primary" data-testid="leave-keep" onClick={() => leave_question_answer(false)}>
            {t("common.keepEditing")}
          </Button>
          <Button variant="danger" data-testid="leave-discard" onClick={() => leave_question_answer(true)}>
            {t("common.discard")}
          </Button>
        </div>
      </div>
    </div>
  );
}
