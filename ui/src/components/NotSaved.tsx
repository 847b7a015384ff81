// The mark of a field whose text differs from what is saved: a visible "Not saved" beside the field, which
// the field names as its description, so that a screen reader says it with the field.
import { useId } from "preact/hooks";
import { useI18n } from "../i18n/provider";

export function useNotSaved(unsaved: boolean) {
  const { t } = useI18n();
  const id = useId();
  return {
    // For the field: `aria-describedby` and a data mark while it is not saved.
    field: unsaved ? { "aria-describedby": id, "data-unsaved": "" } : {},
    mark: unsaved ? (
      <span id={id} class="not-saved" data-testid="not-saved">
        {t("settings.notSaved")}
      </span>
    ) : null,
  };
}
