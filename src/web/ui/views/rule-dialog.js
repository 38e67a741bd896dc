// The rule dialog of the route editor, driven by the API's rule schema:
// a name, conditions, the action and its options. It changes only the
// editor's working copy.
import { html, useState, useLayoutEffect, useRef } from '../ui.js';
import { Dialog } from '../components/common.js';
import { Icon } from '../components/icons.js';
import { dialogState, ruleFromDialog, optionsOf, startValue, toForm, unknownAttributes, plainValue } from './route-model.js';

const fieldId = (name) => `rule-attr-${name.replace(/[^A-Za-z0-9_-]/g, '_')}`;

// The outbound list: the fixed outbounds, then profiles by group.
export function OutboundSelect({ id, value, choices, disabled, onChange, describedBy }) {
  return html`<select id=${id} value=${String(value)} disabled=${disabled} aria-describedby=${describedBy}
      onChange=${(e) => onChange(Number(e.currentTarget.value))}>
    ${choices.fixed.map((o) => html`<option value=${String(o.value)}>${o.label}</option>`)}
    ${choices.sections.map(
      (s) => html`<optgroup label=${s.label}>
        ${s.options.map((o) => html`<option value=${String(o.value)}>${o.label}</option>`)}
      </optgroup>`,
    )}
  </select>`;
}

function SelectControl({ id, attr, value, onChange }) {
  const values = (attr.values || []).filter((v) => v !== '');
  const shown = value === '' || values.includes(value) ? values : [value, ...values];
  return html`<select id=${id} value=${value} onChange=${(e) => onChange(e.currentTarget.value)}>
    <option value="">(none)</option>
    ${shown.map((v) => html`<option value=${v}>${v}</option>`)}
  </select>`;
}

// One attribute's control by its kind; `after` sits beside the label (a remove button).
function AttributeField({ attr, value, onChange, outboundChoices, after }) {
  const id = fieldId(attr.name);
  if (attr.kind === 'bool') {
    return html`<div class="attr-row">
      <label class="check"><input id=${id} type="checkbox" checked=${value === true}
        onChange=${(e) => onChange(e.currentTarget.checked)} /> ${attr.name}</label>
      ${after}
    </div>`;
  }
  let control;
  if (attr.kind === 'list') {
    control = html`<textarea id=${id} class="mono" rows="3" spellcheck="false" aria-describedby=${`${id}-hint`}
        value=${value} onInput=${(e) => onChange(e.currentTarget.value)}></textarea>
      <p class="hint" id=${`${id}-hint`}>One per line.</p>`;
  } else if (attr.kind === 'select') {
    control = html`<${SelectControl} id=${id} attr=${attr} value=${value} onChange=${onChange} />`;
  } else if (attr.kind === 'outbound') {
    control = html`<${OutboundSelect} id=${id} value=${value} choices=${outboundChoices(value)} onChange=${onChange} />`;
  } else {
    control = html`<input id=${id} type="text" class="mono" value=${value} onInput=${(e) => onChange(e.currentTarget.value)} />`;
  }
  return html`<div class="field">
    <div class="attr-row"><label for=${id}>${attr.name}</label>${after}</div>
    ${control}
  </div>`;
}

export function RuleDialog({ rule, isNew, schema, outboundChoices, onClose, onSave }) {
  const [state, setState] = useState(() => dialogState(rule, schema));
  const focusNext = useRef(null);
  const set = (patch) => setState((s) => ({ ...s, ...patch }));
  const setValue = (name, value) => setState((s) => ({ ...s, values: { ...s.values, [name]: value } }));

  // A condition just added takes the focus.
  useLayoutEffect(() => {
    if (!focusNext.current) return;
    const el = document.getElementById(fieldId(focusNext.current));
    focusNext.current = null;
    if (el) el.focus();
  });

  const unused = schema.attributes.filter((a) => a.match && !state.conditions.includes(a.name));
  const addCondition = (name) => {
    const attr = schema.byName.get(name);
    if (!attr) return;
    focusNext.current = name;
    setState((s) => ({
      ...s,
      conditions: [...s.conditions, name],
      // A value removed earlier in this dialog comes back with the condition.
      values: name in s.values ? s.values : { ...s.values, [name]: startValue(attr) },
    }));
  };
  const removeCondition = (name) => set({ conditions: state.conditions.filter((c) => c !== name) });

  const actions = schema.actions.includes(state.action) ? schema.actions : [state.action, ...schema.actions];
  const valueOf = (attr) => state.values[attr.name] ?? toForm(attr.kind, undefined);
  const kept = unknownAttributes(rule, schema);

  const submit = (e) => {
    e.preventDefault();
    onSave(ruleFromDialog(rule, state, schema));
  };
  const title = isNew ? 'New rule' : `Rule ${rule.name}`;
  const footer = html`<button type="button" class="btn" onClick=${onClose}>Cancel</button>
    <button type="submit" form="rule-form" class="btn primary">${isNew ? 'Add rule' : 'Done'}</button>`;
  return html`<${Dialog} title=${title} wide onClose=${onClose} footer=${footer}>
    <form id="rule-form" class="form rule-form" onSubmit=${submit}>
      <div class="field">
        <label for="rule-name">Name</label>
        <input id="rule-name" value=${state.name} onInput=${(e) => set({ name: e.currentTarget.value })} />
      </div>
      <fieldset class="rule-part">
        <legend>Conditions</legend>
        ${state.conditions.length
          ? state.conditions.map((name) => {
              const attr = schema.byName.get(name);
              const remove = html`<button type="button" class="btn ghost icon-only small" aria-label=${`Remove ${name}`}
                title="Remove" onClick=${() => removeCondition(name)}><${Icon} name="x" size=${16} /></button>`;
              return html`<${AttributeField} key=${name} attr=${attr} value=${valueOf(attr)} after=${remove}
                outboundChoices=${outboundChoices} onChange=${(v) => setValue(name, v)} />`;
            })
          : html`<p class="hint">No condition: the rule applies to every connection.</p>`}
        ${unused.length
          ? html`<select aria-label="Add a condition" value="" onChange=${(e) => addCondition(e.currentTarget.value)}>
              <option value="" disabled>Add a condition…</option>
              ${unused.map((a) => html`<option value=${a.name}>${a.name}</option>`)}
            </select>`
          : null}
      </fieldset>
      <fieldset class="rule-part">
        <legend id="rule-action-label">Action</legend>
        <div class="field">
          <select id="rule-action" aria-labelledby="rule-action-label" value=${state.action} onChange=${(e) => set({ action: e.currentTarget.value })}>
            ${actions.map((a) => html`<option value=${a}>${a}</option>`)}
          </select>
        </div>
        ${optionsOf(schema, state.action).map(
          (attr) => html`<${AttributeField} key=${attr.name} attr=${attr} value=${valueOf(attr)}
            outboundChoices=${outboundChoices} onChange=${(v) => setValue(attr.name, v)} />`,
        )}
      </fieldset>
      ${kept.length
        ? html`<p class="hint">Also kept as they are: ${kept.map(([n, v]) => `${n}: ${plainValue(v)}`).join(' · ')}</p>`
        : null}
    </form>
  <//>`;
}
