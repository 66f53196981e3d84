import { describe, expect, it } from 'vitest'
import { a1111Text, generationValues, initialNodeChoice, nodeChoiceConfig, toggleNode, type ComfyuiNodes } from './metadata'

const record = {
  prompt: 'a cat, masterpiece',
  negative_prompt: 'blurry',
  model_name: 'dreamshaper',
  sampler: 'Euler a',
  seed: '1234',
  steps: 20,
  cfg_scale: 7,
}

describe('generation values', () => {
  it.each([
    ['all seven, in order', record, undefined, ['Prompt', 'Negative prompt', 'Model', 'Sampler', 'Seed', 'Steps', 'CFG scale']],
    ['absent and blank ones left out', { prompt: 'fox', negative_prompt: '  ', seed: null, steps: 0 }, undefined, ['Prompt', 'Steps']],
    ['the detail over the list record', { prompt: 'old', sampler: 'Euler' }, { prompt: 'new' }, ['Prompt', 'Sampler']],
    ['nothing at all', {}, undefined, []],
  ])('%s', (_, list, detail, labels) => {
    expect(generationValues(list, detail).map((value) => value.label)).toEqual(labels)
  })

  it('takes the fresher detail text', () => {
    expect(generationValues({ prompt: 'old' }, { prompt: 'new' })[0].value).toBe('new')
  })
})

describe('copy all', () => {
  it.each([
    ['every value', record, 'a cat, masterpiece\nNegative prompt: blurry\nSteps: 20, Sampler: Euler a, CFG scale: 7.0, Seed: 1234, Model: dreamshaper'],
    ['no negative prompt, no sampler', { prompt: 'a fox', steps: 30, seed: '9' }, 'a fox\nSteps: 30, Seed: 9'],
    ['only settings', { cfg_scale: 6.5, model_name: 'sdxl' }, 'CFG scale: 6.5, Model: sdxl'],
    ['only a negative prompt', { negative_prompt: 'ugly' }, 'Negative prompt: ugly'],
    ['nothing', {}, ''],
  ])('%s', (_, list, text) => {
    expect(a1111Text(generationValues(list))).toBe(text)
  })
})

describe('node picker', () => {
  const found: ComfyuiNodes = {
    nodes: ['10', '3', '9', '12'].map((node_id) => ({
      node_id,
      node_type: 'CLIPTextEncode',
      field: 'text',
      sample_text: 'x',
      has_text: true,
    })),
    samples_scanned: 2,
    current_config: { comfyui_prompt_node_ids: ['3'], comfyui_negative_node_ids: [] },
  }

  it('starts from the saved lists', () => {
    expect(initialNodeChoice(found)).toEqual({ prompt: ['3'], negative: [] })
  })

  it.each([
    ['saved as they were', [], { comfyui_prompt_node_ids: '3', comfyui_negative_node_ids: '' }],
    ['ticks kept in table order', [['prompt', '9', true], ['prompt', '10', true]], { comfyui_prompt_node_ids: '10,3,9', comfyui_negative_node_ids: '' }],
    ['untick empties the list', [['prompt', '3', false]], { comfyui_prompt_node_ids: '', comfyui_negative_node_ids: '' }],
    ['both lists', [['negative', '12', true], ['negative', '9', true], ['negative', '12', true]], { comfyui_prompt_node_ids: '3', comfyui_negative_node_ids: '9,12' }],
  ] as [string, ['prompt' | 'negative', string, boolean][], object][])('%s', (_, ticks, config) => {
    let choice = initialNodeChoice(found)
    for (const [list, id, checked] of ticks) choice = toggleNode(choice, list, id, checked)
    expect(nodeChoiceConfig(choice, found.nodes)).toEqual(config)
  })

  it('keeps a saved id that no sample shows', () => {
    const choice = { prompt: ['42', '3'], negative: [] }
    expect(nodeChoiceConfig(choice, found.nodes).comfyui_prompt_node_ids).toBe('3,42')
  })
})
