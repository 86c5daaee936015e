// The summary's rules, one table each: the record's check, the gap lines, the
// copy formats and the headline.
import { expect, test } from 'vitest';
import { checkSummary, copyList, copyQualification, copyQuestions, copySummary, gapLines, headline, type Result } from '../../src/session/summary';

const ID = (n: number) => `card${String(n).padStart(18, '0')}`;
const at = (h: number, m: number, s = 0) => new Date(2026, 2, 4, h, m, s).toISOString();
const sourced = {
  cardId: ID(1),
  column: 'OBJECTION',
  suggestionState: 'sourced',
  suggestion: 'Mostre o custo anual',
  provenance: { sourceType: 'document', label: 'Tabela de preços', age: 'há 2 dias' },
};
const RESULT = {
  summary: 'O cliente quer renovar.',
  nextSteps: ['Enviar proposta', 'Marcar demo'],
  unansweredQuestions: [
    { question: 'Qual o prazo?', card: null },
    { question: 'Tem desconto?', card: { ...sourced, cardId: ID(2), column: 'QUESTION', seen: false } },
    { question: 'E o suporte?', card: { cardId: ID(3), column: 'QUESTION', suggestionState: 'unavailable', suggestion: null, provenance: null, seen: true } },
  ],
  mentionedCards: [sourced, { cardId: ID(4), column: 'PAIN', suggestionState: 'unavailable', suggestion: null, provenance: null }],
  gaps: [
    { kind: 'untranscribed', from: at(14, 5), to: at(14, 9), turns: 1 },
    { kind: 'tail', from: at(14, 30, 10), to: at(14, 30, 50), turns: 0 },
  ],
  contactLost: true,
  repSideMissing: false,
  qualification: { budget: 'R$ 10 mil', authority: null, timeline: 'março' },
  decisions: null,
};

const read = (result: object = RESULT) => (checkSummary({ state: 'ready', result, closeReason: 'rep_ended' }, 'session_summary') as { result: Result }).result;

test('the gap lines, in order, with the same minute read once', () => {
  expect(gapLines(read())).toEqual([
    'Das 14:05 às 14:09, 1 fala não virou texto.',
    'Às 14:30, a conversa não chegou ao Tesk.',
    'O contato com o Tesk se perdeu, e a sessão fechou por isso.',
  ]);
  expect(gapLines(read({ ...RESULT, gaps: [{ kind: 'untranscribed', from: at(9, 1), to: at(9, 1, 30), turns: 3 }], contactLost: false, repSideMissing: true }))).toEqual([
    'Às 09:01, 3 falas não viraram texto.',
    'O seu lado da reunião não chegou em parte dela, e o resumo saiu sem ele nesse tempo.',
  ]);
});

test('the copy formats of the blocks', () => {
  const r = read();
  const table: Array<[string, string]> = [
    [
      copySummary(r),
      'O cliente quer renovar.\n\nDas 14:05 às 14:09, 1 fala não virou texto.\nÀs 14:30, a conversa não chegou ao Tesk.\nO contato com o Tesk se perdeu, e a sessão fechou por isso.\n\nObjeção: Mostre o custo anual (Tabela de preços, há 2 dias)\nDor: SUGESTÃO INDISPONÍVEL',
    ],
    [
      copyQuestions(r),
      'Pergunta: Qual o prazo?\nNenhuma sugestão saiu para esta pergunta.\n\nPergunta: Tem desconto?\nSugestão: Mostre o custo anual\nProcedência: Tabela de preços, há 2 dias\nNão vista na reunião\n\nPergunta: E o suporte?\nSUGESTÃO INDISPONÍVEL',
    ],
    [copyList(r.nextSteps ?? []), '- Enviar proposta\n- Marcar demo'],
    [copyQualification(r.qualification!), 'Orçamento: R$ 10 mil\nDecisor: Não apareceu na reunião.\nPrazo: março'],
  ];
  for (const [got, want] of table) expect(got).toBe(want);
  // With the summary missing, the questions carry the gap lines.
  const partial = checkSummary(
    { state: 'partial', missingHalf: 'summary', retryAllowed: false, closeReason: null, result: { ...RESULT, summary: null, nextSteps: null, mentionedCards: null, qualification: null, decisions: null, unansweredQuestions: [] } },
    'session_summary',
  ) as { result: Result };
  expect(copyQuestions(partial.result)).toBe(
    'Das 14:05 às 14:09, 1 fala não virou texto.\nÀs 14:30, a conversa não chegou ao Tesk.\nO contato com o Tesk se perdeu, e a sessão fechou por isso.',
  );
});

test('summary records that fail their check', () => {
  const table: Array<[object, string]> = [
    [{ state: 'ready', result: RESULT }, 'session_summary.closeReason: missing'],
    [{ state: 'ready', result: RESULT, closeReason: 'rep_ended', extra: 1 }, 'session_summary: has a field it never carries, got "extra"'],
    [{ state: 'ready', result: { ...RESULT, decisions: ['x'] }, closeReason: null }, 'session_summary.result.decisions'],
    [{ state: 'partial', missingHalf: 'pass', retryAllowed: true, closeReason: null, result: RESULT }, 'session_summary.result.unansweredQuestions: only with the summary, got pass'],
    [{ state: 'preparing', closeReason: null, missingHalf: null, result: RESULT }, 'session_summary.result: only with a close reason and a missing half'],
    [{ state: 'unreachable', retryAllowed: true }, 'session_summary: has a field it never carries, got "retryAllowed"'],
  ];
  for (const [value, problem] of table) expect(() => checkSummary(value, 'session_summary')).toThrow(problem);
  // A key of charged time is passed by.
  expect(checkSummary({ state: 'unavailable', retryAllowed: false, closeReason: null, chargedTimeMs: 5 }, 'session_summary')).toEqual({ state: 'unavailable', retryAllowed: false });
});

test('the headline by state and view', () => {
  const table: Array<[Parameters<typeof headline>[0], { date: string; time: string } | null, string, string]> = [
    [null, null, 'A sessão terminou.', 'A captura parou. O resumo está sendo preparado e aparece aqui quando ficar pronto.'],
    [{ state: 'preparing', result: null, missingHalf: null }, { date: '04/03/2026', time: '14:05' }, 'Sessão de 04/03/2026 às 14:05', 'O resumo ainda está sendo preparado e aparece aqui quando ficar pronto.'],
    [{ state: 'partial', missingHalf: 'pass', retryAllowed: false, result: read() }, null, 'A sessão terminou.', 'As perguntas desta reunião não saíram. O Tesk já tentou de novo o máximo de vezes para esta sessão.'],
    [{ state: 'partial', missingHalf: 'summary', retryAllowed: true, result: read() }, null, 'A sessão terminou.', 'O resumo desta reunião não saiu.'],
    [{ state: 'unavailable', retryAllowed: true }, null, 'O resumo não saiu.', 'A sessão está guardada. Peça de novo para o Tesk preparar o resumo.'],
    [{ state: 'unreachable' }, null, 'Sem conexão com o Tesk.', 'A sessão está guardada, e o resumo aparece aqui quando a conexão voltar.'],
    [{ state: 'failed' }, null, 'Chegou um resumo que esta versão não mostra.', 'Atualize o Tesk quando puder.'],
  ];
  for (const [answer, start, title, text] of table) expect(headline(answer, start)).toMatchObject({ title, text });
});
