// A failure shown beside the field or row that caused it: the error text and, when the back end says
// more, its own reason. The error toast says the same; this stays where the user is looking.
import { error_parts } from "../shell/error_text";
import { useI18n } from "../i18n/provider";
import { page_has } from "../i18n/current";
import { WithCode } from "./WithCode";

export function ErrorNote({ failure }: { failure: unknown }) {
  const { t } = useI18n();
  const { text, reason } = error_parts(failure, t, page_has);
  return (
    <p class="field-error" data-testid="field-error">
      <WithCode text={text} />
      {reason ? <span class="field-error-reason"> {reason}</span> : null}
    </p>
  );
}
