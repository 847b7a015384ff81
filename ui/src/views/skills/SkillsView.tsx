// The skills screen: the local skills, the editor, and the gallery.
import { useEffect, useRef, useState } from "preact/hooks";
import { api } from "../../bridge/commands";
import { Button } from "../../components/Button";
import { PageHeader } from "../../components/Panel";
import { useI18n } from "../../i18n/provider";
import { toast_error } from "../../shell/toasts";
import { useApp } from "../../store/app";
import { strip_front_matter } from "./gallery_logic";
import { GalleryView } from "./GalleryView";
import { NEW_DRAFT, SkillEditor, type SkillDraft } from "./SkillEditor";

interface Skill {
  name: string;
  description: string;
}

export function SkillsView() {
  const { t } = useI18n();
  const info = useApp((s) => s.info);
  const [skills, setSkills] = useState<Skill[]>([]);
  const [mode, setMode] = useState<"list" | "gallery" | { draft: SkillDraft }>("list");
  const reload = () => void api.skills().then((list) => setSkills((list as Skill[]) ?? []), toast_error);
  useEffect(reload, []);
  // Coming back from the editor or the gallery puts the focus on the list's first action, not the page.
  const returning = useRef(false);
  useEffect(() => {
    if (mode !== "list" || !returning.current) return;
    returning.current = false;
    document.querySelector<HTMLElement>("[data-testid=skills-browse]")?.focus();
  }, [mode]);
  const back = () => {
    returning.current = true;
    setMode("list");
    reload();
  };
  const openSkill = async (skill: Skill) => {
    try {
      const text = await api.skillGet(skill.name);
      setMode({ draft: { original: skill.name, name: skill.name, description: skill.description, body: strip_front_matter(text) } });
    } catch (failure) {
      toast_error(failure);
    }
  };

  let content;
  if (mode === "gallery") {
    content = <GalleryView localNames={new Set(skills.map((s) => s.name))} onBack={back} onAdded={reload} />;
  } else if (mode !== "list") {
    content = <SkillEditor opened={mode.draft} onDone={back} />;
  } else {
    content = (
      <div class="view-page">
        <PageHeader
          title={t("skills.title")}
          intro={t("skills.intro")}
          action={
            <span>
              <Button data-testid="skills-browse" onClick={() => setMode("gallery")}>
                {t("skills.browse")}
              </Button>
              <Button variant="primary" data-testid="skills-new" onClick={() => setMode({ draft: NEW_DRAFT })}>
                {t("skills.new")}
              </Button>
            </span>
          }
        />
        {skills.length === 0 ? (
          <div>
            <p class="field-hint">{t("skills.empty")}</p>
            <Button onClick={() => setMode("gallery")}>{t("skills.emptyBrowse")}</Button>
          </div>
        ) : (
          <div class="skills-list">
          {skills.map((skill) => (
            <button type="button" class="connector-card skill-row" key={skill.name} data-testid="skill-row" onClick={() => void openSkill(skill)}>
              <span class="font-mono">{skill.name}</span>
              <div class="field-hint">{skill.description}</div>
            </button>
          ))}
          </div>
        )}
        {info ? <p class="field-hint">{t("skills.folder", { path: `${info.workspace}/.claude/skills` })}</p> : null}
      </div>
    );
  }
  return (
    <div class="view-scroll scroll-thin" data-screen="skills">
      {content}
    </div>
  );
}
