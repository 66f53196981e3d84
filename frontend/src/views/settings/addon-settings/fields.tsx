// The controls of the add-on panels: a labelled switch, a select that also shows a stored value outside its list,
// a number field that keeps what is typed until it is left, and a slider with its number field.
import { useId, useState, type ReactNode } from 'react'
import './AddonPanels.css'

interface SwitchProps {
  label: ReactNode
  checked: boolean
  onChange: (checked: boolean) => void
  testId: string
  disabled?: boolean
}

export function Switch({ label, checked, onChange, testId, disabled }: SwitchProps) {
  return (
    <label className="check">
      <input type="checkbox" data-testid={testId} checked={checked} disabled={disabled} onChange={(event) => onChange(event.target.checked)} />
      {label}
    </label>
  )
}

interface SelectProps<Value extends string | number> {
  label: string
  value: unknown
  options: readonly { value: Value; label: string }[]
  onChange: (value: Value) => void
  testId: string
  disabled?: boolean
}

// The program stores a value of another kind unchecked (a model size of 3): it is shown as it is until changed.
export function Select<Value extends string | number>({ label, value, options, onChange, testId, disabled }: SelectProps<Value>) {
  const known = options.find((option) => option.value === value)
  const current = known ? String(known.value) : JSON.stringify(value ?? null)
  return (
    <label className="settings-field addon-field">
      <span className="addon-field-label">{label}</span>
      <select
        data-testid={testId}
        value={current}
        disabled={disabled}
        onChange={(event) => {
          const chosen = options.find((option) => String(option.value) === event.target.value)
          if (chosen) onChange(chosen.value)
        }}
      >
        {!known && <option value={current}>{current}</option>}
        {options.map((option) => (
          <option key={option.value} value={String(option.value)}>
            {option.label}
          </option>
        ))}
      </select>
    </label>
  )
}

interface NumberInputProps {
  value: unknown
  onChange: (value: number) => void
  testId: string
  min?: number
  max?: number
  step?: number
  // Digits after the point when shown (not while typed).
  digits?: number
  disabled?: boolean
  label?: string
  placeholder?: string
}

function shownNumber(value: unknown, digits: number | undefined): string {
  if (typeof value === 'number') return digits === undefined ? String(value) : value.toFixed(digits)
  return value === undefined || value === null ? '' : String(value)
}

export function NumberInput({ value, onChange, testId, min, max, step, digits, disabled, label, placeholder }: NumberInputProps) {
  // What is typed, while the form holds what it says and until the field is left; then (or once an answer has
  // replaced the value) the field shows the form's value again.
  const [typed, setTyped] = useState<{ text: string; value: number | null } | null>(null)
  const showsTyped = typed !== null && (typed.value === null || typed.value === value)
  return (
    <input
      type="number"
      className="addon-number"
      data-testid={testId}
      aria-label={label}
      min={min}
      max={max}
      step={step}
      placeholder={placeholder}
      disabled={disabled}
      value={showsTyped ? typed.text : shownNumber(value, digits)}
      onChange={(event) => {
        const text = event.target.value
        const number = Number(text)
        const valid = text.trim() !== '' && Number.isFinite(number)
        setTyped({ text, value: valid ? number : null })
        if (valid) onChange(number)
      }}
      onBlur={() => setTyped(null)}
    />
  )
}

interface NumberFieldProps extends NumberInputProps {
  label: string
  unit?: string
}

export function NumberField({ label, unit, ...input }: NumberFieldProps) {
  return (
    <label className="settings-field addon-field">
      <span className="addon-field-label">{label}</span>
      <NumberInput {...input} />
      {unit && <span className="settings-note">{unit}</span>}
    </label>
  )
}

interface SliderFieldProps {
  label: string
  value: unknown
  onChange: (value: number) => void
  testId: string
  min: number
  max: number
  step: number
  digits: number
  disabled?: boolean
}

// A slider and a number field on one value; the number field takes what the slider cannot (the program clamps it).
export function SliderField({ label, value, onChange, testId, min, max, step, digits, disabled }: SliderFieldProps) {
  const id = useId()
  const number = typeof value === 'number' ? Math.min(max, Math.max(min, value)) : min
  return (
    <div className="settings-field addon-field addon-slider-field">
      <label className="addon-field-label" htmlFor={id}>
        {label}
      </label>
      <input
        id={id}
        type="range"
        className="addon-slider"
        data-testid={`${testId}-slider`}
        min={min}
        max={max}
        step={step}
        value={number}
        disabled={disabled}
        onChange={(event) => onChange(Number(event.target.value))}
      />
      <NumberInput value={value} onChange={onChange} testId={testId} min={min} max={max} step={step} digits={digits} disabled={disabled} label={label} />
    </div>
  )
}
