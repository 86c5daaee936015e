// Every text that a person sees in either window, in one place. Tests compare
// against these same constants. Placeholders are filled by the functions.

import type { CardColumn, ColumnTemplate, NotIndexedReason } from './values';

const count = (n: number, one: string, many: string) => (n === 1 ? one : many);

export const product = {
  name: 'Tesk',
  version: (version: string) => `Tesk ${version}`,
} as const;

export const common = {
  retry: 'Tentar de novo',
  retrying: 'Tentando de novo…',
  closeToast: 'Fechar o aviso',
  back: 'Voltar',
  cancel: 'Cancelar',
  understood: 'Entendi',
  signOut: 'Sair',
  checkAgain: 'Conferir de novo',
  change: 'Trocar',
  save: 'Salvar',
  copy: 'Copiar',
  copied: 'Copiado',
  minimize: 'Minimizar',
  maximize: 'Maximizar',
  close: 'Fechar',
  unreachableTitle: 'Sem conexão com o Tesk.',
  updateWhenYouCan: 'Atualize o Tesk quando puder.',
  /** "{data} às {hora}". */
  dateAtTime: (date: string, time: string) => `${date} às ${time}`,
  sessionOf: (date: string, time: string) => `Sessão de ${date} às ${time}`,
  duration: (time: string) => `Duração: ${time}`,
} as const;

export const columns: Readonly<Record<CardColumn, string>> = {
  QUESTION: 'Pergunta em aberto',
  OBJECTION: 'Objeção',
  COMPETITOR: 'Concorrente',
  PAIN: 'Dor',
  CONCERN: 'Preocupação',
  IDEA: 'Ideia',
  NEXT_STEP: 'Próximo passo',
};

export const templates: Readonly<Record<ColumnTemplate, string>> = {
  sales: 'Vendas',
  generic: 'Geral',
};

export const cards = {
  unsourced: 'NÃO ESTÁ NAS SUAS FONTES',
  unsourcedWarning: 'Sugestão gerada pela IA: confirme antes de afirmar',
  unavailable: 'SUGESTÃO INDISPONÍVEL',
  newCards: 'Novos cartões',
} as const;

// ---------------------------------------------------------------- session window

const offlineDetail =
  'O painel para de receber cartões novos e tenta voltar sozinho. O que está na tela continua aqui.';

export const banner = {
  call_end: {
    title: 'A chamada acabou?',
    detail: (time: string) => `A sessão fecha em ${time}.`,
  },
  closing_no_speech: {
    title: 'A sessão fecha em 2 minutos, porque ninguém falou.',
    detail: 'A captura continua. Para manter a sessão, clique em Manter aberta.',
  },
  offline: { title: 'Sem conexão com o Tesk.', detail: offlineDetail },
  unknown_notice: {
    title: 'Chegou um aviso que esta versão não mostra.',
    detail: 'Algo mudou no serviço. O painel continua funcionando; atualize o Tesk quando puder.',
  },
  transcription_unavailable: { title: 'A transcrição caiu.', detail: offlineDetail },
  classification_unavailable: { title: 'A classificação caiu.', detail: offlineDetail },
  suggestions_unavailable: {
    title: 'As sugestões estão indisponíveis.',
    detail: 'Os cartões continuam chegando, ainda sem a sugestão, que tenta voltar sozinha.',
  },
  app_silent: {
    title: 'O app escolhido está sem som.',
    detail: 'O áudio da reunião não chega. A sessão continua aberta.',
  },
  capture_broken: {
    title: 'O áudio da reunião não está chegando.',
    detail:
      'A captura não recebe o som do app. A sessão continua. Confira se o Tesk tem a permissão de áudio do sistema: Ajustes do Sistema, Privacidade e Segurança, Gravação do Áudio do Sistema e da Tela.',
  },
  microphone_silent: {
    title: 'O seu lado da reunião não está chegando.',
    detail: 'O microfone está em silêncio, e o resumo sai sem esse lado. Confira se ele está ligado.',
  },
  device_changed: {
    title: 'O fone ou o microfone mudou.',
    confirmed: 'A sessão continua no dispositivo novo, e o Mac indica um fone na saída de som.',
    absent: 'O som agora sai no alto-falante, e as vozes podem se misturar. A sessão continua. Use um fone.',
    uncertain: 'A sessão continua no dispositivo novo.',
  },
  other_language: {
    title: 'A reunião parece estar em outro idioma.',
    detail: 'O Tesk transcreve em português, então o painel pode render menos. A sessão continua.',
  },
  indexing_in_progress: {
    title: 'Ainda indexando documentos.',
    none: 'Nenhum está pronto ainda. Até terminar, as sugestões saem sem fonte.',
    noneSourcedOnly:
      'Nenhum está pronto ainda. Até terminar, o painel fica sem sugestões, porque a conta só mostra as com fonte.',
    ready: (n: number) =>
      n === 1
        ? '1 já está pronto e entra nas sugestões. Os outros entram quando terminarem.'
        : `${n} já estão prontos e entram nas sugestões. Os outros entram quando terminarem.`,
  },
  no_documents: {
    title: 'Nenhum documento pronto.',
    detail: 'As sugestões saem sem fonte. Suba arquivos pela tela de abertura depois desta reunião.',
  },
  actions: {
    endSession: 'Encerrar a sessão',
    continueSession: 'Continuar na sessão',
    keepOpen: 'Manter aberta',
    switchApp: 'Trocar o app',
  },
} as const;

export const emptyPanel = {
  listening: {
    title: 'Ouvindo a reunião.',
    text: 'A maior parte da conversa não vira cartão. Quando virar, ele aparece na coluna dele.',
  },
  stopped: {
    title: 'Nenhum cartão novo por enquanto.',
    text: 'O aviso acima diz o que parou. Quando voltar, os cartões aparecem na coluna deles.',
  },
} as const;

export const sessionTitleBar = {
  noCrmCompany: 'Sem empresa do CRM',
  crmNotLoaded: 'CRM não carregou',
  sourcedOnly: 'Só com fonte',
  captureOn: 'Captura ligada',
  capturePaused: 'Captura em pausa',
  end: 'Encerrar',
} as const;

export const endDialog = {
  title: 'Encerrar a sessão?',
  text: 'A captura para e a sessão fecha. Ela não volta sozinha: para ouvir de novo, ligue outra vez na abertura.',
  end: 'Encerrar a sessão',
  continue: 'Continuar na sessão',
} as const;

const accessEndedStart = 'A captura parou, e a sessão fechou. O que já chegou ao Tesk fica com a conta.';
const maxRetries = 'O Tesk já tentou de novo o máximo de vezes para esta sessão.';

export const summary = {
  headline: {
    access_removed: {
      title: 'O seu acesso a esta conta foi removido.',
      text: `${accessEndedStart} Para voltar a usá-la, peça um novo convite a quem a administra.`,
    },
    sign_in_revoked: {
      title: 'A sua entrada no Tesk não vale mais.',
      text: `${accessEndedStart} Entre de novo pela página do Tesk, que abrimos no seu navegador.`,
    },
    deleted: {
      title: 'Esta sessão foi excluída.',
      text: 'A captura parou, e a sessão fechou. O que ela produziu foi apagado, sem volta.',
    },
    preparing: {
      title: 'A sessão terminou.',
      text: 'A captura parou. O resumo está sendo preparado e aparece aqui quando ficar pronto.',
    },
    ready: {
      title: 'A sessão terminou.',
      text: 'A captura parou. Copie cada bloco para o CRM ou para o e-mail.',
    },
    partial: {
      passMissing: 'As perguntas desta reunião não saíram.',
      summaryMissing: 'O resumo desta reunião não saiu.',
      withoutRetry: (text: string) => `${text} ${maxRetries}`,
    },
    unavailable: {
      title: 'O resumo não saiu.',
      withRetry: 'A sessão está guardada. Peça de novo para o Tesk preparar o resumo.',
      withoutRetry: maxRetries,
    },
    unreachable: {
      title: 'Sem conexão com o Tesk.',
      text: 'A sessão está guardada, e o resumo aparece aqui quando a conexão voltar.',
    },
    refused: {
      title: 'O resumo desta sessão não pode ser lido.',
      text: 'Esta conta não dá mais acesso a esta sessão.',
    },
    failed: {
      title: 'Chegou um resumo que esta versão não mostra.',
      text: 'Atualize o Tesk quando puder.',
    },
    history: {
      title: (date: string, time: string) => `Sessão de ${date} às ${time}`,
      preparing: 'O resumo ainda está sendo preparado e aparece aqui quando ficar pronto.',
      ready: 'Copie cada bloco para o CRM ou para o e-mail.',
    },
  },
  buttons: {
    retry: 'Tentar de novo',
    downloadTranscript: 'Baixar a transcrição',
    back: 'Voltar',
  },
  blocks: {
    summary: 'Resumo',
    mentioned: 'Citado no resumo',
    nothingTranscribed: 'Nenhuma fala virou texto nesta sessão.',
    questions: 'Perguntas sem resposta',
    question: 'Pergunta',
    notSeen: 'Não vista na reunião',
    noSuggestion: 'Nenhuma sugestão saiu para esta pergunta.',
    suggestion: 'Sugestão',
    provenance: 'Procedência',
    noQuestions: 'Nenhuma pergunta ficou sem resposta.',
    nextSteps: 'Próximos passos',
    noNextSteps: 'Nenhum próximo passo foi dito na reunião.',
    qualification: 'Qualificação',
    budget: 'Orçamento',
    authority: 'Decisor',
    timeline: 'Prazo',
    notSaid: 'Não apareceu na reunião.',
    decisions: 'Decisões',
    noDecisions: 'Nenhuma decisão registrada na reunião.',
  },
  gaps: {
    tail: (from: string, to: string) => `Das ${from} às ${to}, a conversa não chegou ao Tesk.`,
    tailSameMinute: (at: string) => `Às ${at}, a conversa não chegou ao Tesk.`,
    untranscribed: (from: string, to: string, n: number) =>
      n === 1 ? `Das ${from} às ${to}, 1 fala não virou texto.` : `Das ${from} às ${to}, ${n} falas não viraram texto.`,
    untranscribedSameMinute: (at: string, n: number) =>
      n === 1 ? `Às ${at}, 1 fala não virou texto.` : `Às ${at}, ${n} falas não viraram texto.`,
    repSideMissing: 'O seu lado da reunião não chegou em parte dela, e o resumo saiu sem ele nesse tempo.',
    contactLost: 'O contato com o Tesk se perdeu, e a sessão fechou por isso.',
  },
  copy: {
    failed: 'Não deu para copiar. Tente de novo.',
    mentionedCard: (column: string, suggestion: string, provenance: string) => `${column}: ${suggestion} (${provenance})`,
    mentionedCardNoSuggestion: (column: string, provenance: string) => `${column}: ${provenance}`,
    question: (question: string) => `Pergunta: ${question}`,
    suggestion: (suggestion: string) => `Sugestão: ${suggestion}`,
    provenance: (provenance: string) => `Procedência: ${provenance}`,
    item: (item: string) => `- ${item}`,
    labelled: (label: string, text: string) => `${label}: ${text}`,
    labelWithAge: (label: string, age: string) => `${label}, ${age}`,
  },
  transcript: {
    saved: 'Transcrição salva.',
    failed: 'Não foi possível baixar a transcrição.',
  },
} as const;

// ---------------------------------------------------------------- opening window

export const signIn = {
  checking: {
    heading: 'Conferindo a sua entrada',
    text: 'O Tesk está conferindo a entrada nesta máquina. Leva só um instante.',
  },
  waitingForBrowser: {
    title: 'Entre pelo navegador',
    text: 'Abrimos a página de entrada do Tesk no seu navegador. Entre por lá, e o Tesk continua aqui sozinho.',
  },
  waitingForBrowserRevoked: {
    title: 'Entre de novo pelo navegador',
    text: 'A sua entrada no Tesk não vale mais nesta máquina. Abrimos a página de entrada no seu navegador. Entre por lá, e o Tesk continua aqui sozinho.',
  },
  openAgain: 'Abrir a página de novo',
  signInAgain: 'Entrar de novo',
  signInFailed: {
    title: 'A entrada não terminou',
    text: 'O Tesk não conseguiu concluir a entrada desta vez. Peça para entrar de novo, e a página abre no navegador.',
  },
  browserUnavailable: {
    title: 'O navegador não abriu',
    text: 'O Tesk não conseguiu abrir a página de entrada. Confira se o Mac tem um navegador padrão e peça para entrar de novo.',
  },
  revoked: {
    title: 'Esta entrada foi desativada',
    text: 'A sua entrada no Tesk não vale mais. Fale com quem administra a conta da sua empresa no Tesk e depois entre de novo.',
  },
  unreachable: {
    title: 'Sem resposta do Tesk',
    text: 'O Tesk não conseguiu conferir a sua entrada agora, e ela continua guardada. Confira a internet e tente de novo.',
  },
  signedInAs: (email: string) => `Você entrou como ${email}.`,
} as const;

export const signOut = {
  dialogTitle: 'Sair e encerrar a sessão?',
  dialogText:
    'A sessão interrompida continua aberta. Ao sair, ela é encerrada, e o resumo fica no seu histórico. Depois, o Tesk pede a entrada de novo nesta máquina.',
  endAndLeave: 'Encerrar e sair',
  failed:
    'O Tesk não conseguiu sair agora, e a sua entrada continua guardada nesta máquina. Tente de novo.',
} as const;

const checkingAccount = 'Conferindo a conta da sua empresa. Leva só um instante.';

export const account = {
  none: {
    title: 'Crie a conta da sua empresa no navegador',
    text: [
      'Você entrou no Tesk e ainda não está em nenhuma conta.',
      'A conta da sua empresa é criada na tela da conta, no navegador, e você passa a administrá-la.',
      'Se a sua empresa já usa o Tesk, não crie outra: peça um convite a quem administra a conta.',
    ].join(' '),
    open: 'Abrir a tela da conta',
    after: 'Depois de criar a conta, volte aqui. O Tesk segue sozinho.',
  },
  checking: checkingAccount,
  choosing: {
    title: 'Escolha a conta',
    text: 'Você está em mais de uma conta no Tesk. Escolha em qual vai trabalhar agora.',
    admin: 'Você administra',
  },
  unreachable: {
    title: 'Sem resposta do Tesk',
    text: 'O Tesk não conseguiu conferir a conta da sua empresa agora. A sua entrada continua feita nesta máquina. Confira a internet e tente de novo.',
  },
  failed: {
    title: 'A conta não carregou',
    text: 'O Tesk não conseguiu ler a conta da sua empresa desta vez. A sua entrada continua feita nesta máquina. Tente de novo em instantes.',
  },
  loading: { title: 'Você entrou no Tesk', text: checkingAccount },
  chooseUnreachable: 'Sem resposta do Tesk, e a conta não abriu. Confira a internet e escolha de novo.',
  chooseFailed: 'O Tesk não conseguiu abrir essa conta desta vez. Escolha de novo em instantes.',
  pageNotOpened:
    'O navegador não abriu a tela da conta. Confira se o Mac tem um navegador padrão e tente de novo.',
} as const;

export const uploadStep = {
  heading: 'Suba os documentos da sua empresa',
  text: 'Esta conta mostra só as sugestões que vêm dos documentos dela. Sem nenhum documento pronto, o painel ficaria vazio, e por isso ele só liga depois que um documento ficar pronto. Arraste os arquivos para a lista abaixo.',
  waiting: 'O painel pode ligar assim que um documento ficar pronto.',
  ready: 'Um documento já está pronto, e o painel pode ligar.',
  continue: 'Continuar',
} as const;

export const audioTest = {
  firstRunHeading: 'Teste o áudio antes da primeira reunião',
  retestHeading: 'Teste o áudio',
  text: 'O Tesk confere se ouve você e o app de reunião, e se você está de fone. O áudio do teste fica só nesta máquina e não é gravado.',
  macPermissions:
    'Para ouvir a reunião, o Tesk pede duas permissões ao Mac: o microfone e o áudio do sistema. O Mac pergunta uma vez só.',
  appsTitle: 'Qual app o Tesk escuta no teste',
  noChoice: 'Sem app escolhido, o teste confere só o microfone.',
  noAppRunning: 'Nenhum app de reunião que o Tesk escuta está aberto. Abra um destes e confira de novo:',
  browserMeeting:
    'A reunião no navegador serve para o Meet e para qualquer outra reunião aberta numa aba, como o Zoom ou o Teams na web.',
  noAppRunningNoneKnown: 'Nenhum app de reunião que o Tesk escuta está aberto.',
  appsUnavailable: 'O Tesk não conseguiu conferir os apps de reunião agora. O teste ainda confere o microfone.',
  start: 'Testar áudio',
  stop: 'Parar o teste',
  continue: 'Continuar',
  running: 'Testando. O áudio fica só nesta máquina.',
  microphone: 'Microfone',
  microphoneHeard: 'O Tesk ouve o microfone.',
  microphoneNotHeard: 'Ainda sem som do microfone. Fale alguma coisa.',
  app: (name: string) => `App de reunião: ${name}`,
  appHeard: 'O Tesk ouve o app de reunião.',
  appNotHeard:
    'Ainda sem som do app. Use o teste de som do próprio app, ou entre numa chamada de teste. Se o app tocar e nada chegar, confira a permissão de áudio do sistema nos Ajustes do Sistema, em Privacidade e Segurança.',
  reportProblem: 'Relatar o problema',
  startFailure: {
    no_microphone: 'O Mac não encontrou um microfone. Conecte um e teste de novo.',
    microphone_in_use:
      'Outro programa está usando o microfone sozinho, e o teste não começou. Feche o programa que usa o microfone, ou escolha outro nas configurações de som, e teste de novo.',
    audio_service_stopped:
      'O áudio do Windows parou de funcionar, e o teste não começou. Reinicie o computador e teste de novo.',
    app_not_running: 'O app de reunião não está mais aberto. Abra o app, confira de novo e teste outra vez.',
    app_ambiguous:
      'Esse app está aberto mais de uma vez, e o Tesk não escolhe qual escutar. Feche o app por inteiro, abra de novo só a reunião e teste outra vez.',
    microphone_failed:
      'O Tesk não conseguiu ouvir o microfone, e o teste não começou. Tente de novo e, se não começar, relate o problema.',
    app_audio_failed:
      'O Tesk não conseguiu ouvir o app de reunião, e o teste não começou. Tente de novo e, se não começar, relate o problema.',
    failed:
      'O teste não começou por uma falha que o Tesk não reconhece. Tente de novo e, se não começar, relate o problema.',
  },
  ended: {
    target_lost: 'O app de reunião fechou, e o teste parou. Abra o app de novo e teste outra vez.',
    microphone_failed:
      'O microfone parou de responder, e o teste parou. Confira se ele continua conectado e teste de novo. Se parar outra vez, relate o problema.',
    app_audio_failed:
      'O áudio do app de reunião parou de chegar, e o teste parou. Teste de novo e, se parar outra vez, relate o problema.',
  },
} as const;

export const microphoneBlock = {
  title: 'O Mac está bloqueando o microfone para o Tesk',
  text: 'A captura não liga sem ele. Nos Ajustes do Sistema, em Privacidade e Segurança, Microfone, ligue o Tesk. O Tesk confere de novo quando você voltar.',
  open: 'Abrir os Ajustes do microfone',
  notOpened:
    'Os Ajustes do Sistema não abriram. Abra pelo menu Apple: Ajustes do Sistema, Privacidade e Segurança, Microfone.',
} as const;

export const headset = {
  checking: 'Conferindo o fone.',
  confirmed: 'Fone confirmado',
  absent: 'Alto-falante',
  uncertain: 'Não confirmado',
  confirmedText: 'O Mac indica que a saída de som padrão é um fone.',
  absentText:
    'O Mac indica os alto-falantes do computador como saída de som padrão. Se você não estiver de fone, use um na reunião, para o som da reunião não voltar pelo microfone.',
  uncertainText: 'O Tesk não conseguiu confirmar se você está de fone. Se não estiver, use um na reunião.',
} as const;

export const areas = {
  home: 'Início',
  documents: 'Documentos',
  history: 'Histórico',
  shortcuts: 'Atalhos',
  account: 'Conta',
  settings: 'Configurações',
  help: 'Ajuda',
  needsAttention: 'pede atenção',
} as const;

export const update = {
  banner: 'Nova versão do Tesk pronta.',
  restart: 'Reiniciar e atualizar',
  restarting: 'Reiniciando…',
  session_open: 'Uma sessão sua ainda está aberta, e o Tesk só atualiza depois que ela fechar.',
  unreachable: 'Sem resposta do Tesk, e a atualização não começou. Confira a internet e tente de novo.',
  failed: 'A atualização não deu certo desta vez. Tente de novo em instantes.',
} as const;

export const home = {
  title: 'Antes de ligar',
  notices: {
    heading: 'Avisos',
    unverifiableExclusionHeading: 'No Mac, o painel pode aparecer no que você compartilha',
    unverifiableExclusion: (combination: string) =>
      `O Mac não confirma que o painel do Tesk fica fora do que você compartilha na reunião. Antes de compartilhar a tela, oculte o Tesk na hora com ${combination}`,
    mutedSpeech:
      'O Tesk escuta o seu microfone, e não o mudo do app de reunião: o que você fala com a reunião no mudo também é captado e entra no resumo.',
    smallScreen:
      'A sua tela é menor que a mínima do Tesk, de 1366 × 768. O app funciona, mas o painel pode não caber inteiro nela.',
  },
  tiles: {
    headset: 'Fone',
    apps: 'App de reunião',
    documents: 'Documentos',
    choose: 'Escolher',
    switching: 'Trocando',
    notChecked: 'Não conferido',
    needsUpdate: 'Falta atualizar',
    noneOpen: 'Nenhum aberto',
    noneReady: 'Nenhum pronto',
    ready: (n: number) => (n === 1 ? '1 pronto' : `${n} prontos`),
    indexing: (n: number) => (n === 1 ? '1 ainda está indexando.' : `${n} ainda estão indexando.`),
    chooseApp: 'Escolha qual app de reunião o Tesk vai escutar.',
    browserTarget:
      'O Tesk escuta o navegador inteiro, não só a aba da reunião: o som de outra aba entra junto. Deixe tocando só a reunião.',
    outputDeviceApp: (name: string) =>
      `O Tesk escuta toda a saída de som do Mac, não só o ${name}: outros sons entram junto. Deixe tocando só a reunião.`,
    outputDeviceBrowser:
      'O Tesk escuta toda a saída de som do Mac: tudo o que tocar entra junto, não só a reunião no navegador. Deixe tocando só a reunião.',
    seeDocuments: 'Ver documentos',
    testAudio: 'Testar áudio',
  },
  crm: {
    heading: 'Empresa da reunião no CRM',
    noneChosen: 'Nenhuma empresa escolhida. A sessão roda sem o contexto do CRM.',
    search: 'Buscar',
    skip: 'Pular',
    field: 'Busque pelo nome entre as suas empresas no CRM.',
    searching: 'Buscando no CRM.',
    chooseRecord: 'Escolha a empresa da reunião.',
    no_records:
      'Nenhuma empresa sua no CRM tem esse nome. Busque de novo com outro nome, ou pule e ligue sem o contexto do CRM.',
    no_matching_user:
      'O seu e-mail não corresponde a nenhuma pessoa do CRM da conta, então a busca não acha empresas suas. Pule e ligue sem o contexto do CRM.',
    crm_disconnected:
      'O CRM da conta está desconectado, então a busca não funciona agora. Quem administra a conta conecta o CRM na tela web de conta. Pule e ligue sem o contexto do CRM.',
    unavailable: 'A busca no CRM não respondeu agora. Tente de novo, ou pule e ligue sem o contexto do CRM.',
    chosen: 'Empresa escolhida:',
  },
  template: {
    heading: 'Colunas desta reunião',
    onlyThisMeeting: (accountTemplate: string) => `Só nesta reunião. O modelo da conta continua ${accountTemplate}.`,
  },
  folder: {
    heading: 'Pasta desta reunião',
    none: 'Nenhuma (só os gerais)',
    choose: 'Escolha a pasta desta reunião para ligar.',
    generalOnly: 'Entram só os documentos gerais.',
    withFolder: (name: string) => `Entram os documentos gerais e os da pasta ${name}.`,
  },
  context: {
    heading: 'Contexto da reunião (opcional)',
    hint: 'O que você já sabe: o objetivo, a situação, o que o cliente já disse. Vale só para esta reunião.',
    counter: (n: number) => `${n} de 150 palavras`,
    blank: 'Em branco',
    tooLong: (n: number) => `Passou de ${n} palavras. Encurte o texto para ligar.`,
  },
  start: {
    unreachable: 'Sem resposta do Tesk, e a captura não ligou. Nada foi gravado. Confira a internet e tente de novo.',
    outsideWindow: 'Esta versão do Tesk não é mais aceita, e a captura não liga com ela. Nada foi gravado.',
    updateNow: 'Atualizar agora',
    updating: 'Atualizando…',
    folderRequired:
      'Esta conta separa os documentos em pastas, e falta escolher a pasta desta reunião. A captura não ligou, e nada foi gravado. Escolha a pasta acima e ligue de novo.',
    noIndexedDocument:
      'Nenhum documento da conta está pronto, e esta conta mostra só as sugestões com fonte. A captura não ligou, e nada foi gravado.',
    uploadFiles: 'Subir arquivos',
    noApp: (list: string | null) =>
      list ? `Nenhum dos apps que o Tesk escuta está aberto. Abra um destes: ${list}.` : 'Nenhum dos apps que o Tesk escuta está aberto.',
    noMicrophone:
      'O Mac não encontrou um microfone, e a captura não ligou. Nada foi gravado. Conecte um e tente de novo.',
    // The capture failures after "Ligar" or "Continuar a sessão": what the
    // audio test says of its test, said of the capture.
    captureFailure: {
      app_not_running:
        'O app de reunião não está mais aberto, e a captura não ligou. Nada foi gravado. Abra o app, confira de novo e ligue outra vez.',
      app_ambiguous:
        'Esse app está aberto mais de uma vez, e o Tesk não escolhe qual escutar, então a captura não ligou. Nada foi gravado. Feche o app por inteiro, abra de novo só a reunião e ligue outra vez.',
      microphone_in_use:
        'Outro programa está usando o microfone sozinho, e a captura não ligou. Nada foi gravado. Feche o programa que usa o microfone, ou escolha outro nas configurações de som, e ligue de novo.',
      audio_service_stopped:
        'O áudio do Windows parou de funcionar, e a captura não ligou. Nada foi gravado. Reinicie o computador e ligue de novo.',
      microphone_failed:
        'O Tesk não conseguiu ouvir o microfone, e a captura não ligou. Nada foi gravado. Tente de novo e, se não ligar, relate o problema.',
      app_audio_failed:
        'O Tesk não conseguiu ouvir o app de reunião, e a captura não ligou. Nada foi gravado. Tente de novo e, se não ligar, relate o problema.',
      failed:
        'A captura não ligou por uma falha que o Tesk não reconhece. Nada foi gravado. Tente de novo e, se não ligar, relate o problema.',
    },
    captureExclusionRefused:
      'O Mac recusou deixar as janelas do Tesk fora da captura de tela, e a captura não ligou. Nada foi gravado.',
    chooseApp: 'Falta escolher o app de reunião.',
    call: 'Ligar',
    calling: 'Ligando…',
    folderMissing: 'Falta escolher a pasta desta reunião.',
    contextTooLong: 'O contexto passou de 150 palavras.',
    resume: 'Continuar a sessão',
    resuming: 'Continuando…',
    startAnother: 'Começar outra',
    gone: 'A sessão anterior já fechou, e a captura não ligou. Nada foi gravado. Ligue para começar outra.',
  },
  interruption: {
    unknown:
      'A sessão anterior ficou aberta, e a captura não está ligada nesta máquina. Continue a mesma sessão ou comece outra.',
    target_lost:
      'O app de reunião fechou, e a captura parou. A sessão continua aberta. Continue a mesma sessão ou comece outra.',
    suspended:
      'A máquina suspendeu, e a captura parou. A sessão continua aberta. Continue a mesma sessão ou comece outra.',
    session_taken:
      'A sessão continuou em outra máquina, e a captura parou aqui. Continue a sessão nesta máquina ou comece outra.',
    app_switch:
      'A captura parou para você trocar o app. A sessão continua aberta. Escolha o app da reunião e continue a mesma sessão, ou comece outra.',
    microphone_failed:
      'O microfone parou de responder, e a captura parou. A sessão continua aberta. Continue a mesma sessão ou comece outra.',
    app_audio_failed:
      'O áudio do app de reunião parou de chegar, e a captura parou. A sessão continua aberta. Continue a mesma sessão ou comece outra.',
    /** The variant of a line when no app is chosen yet. */
    chooseAppFirst: (line: string) =>
      line.replace(
        /(Continue a mesma sessão ou comece outra|Continue a sessão nesta máquina ou comece outra)\.$/,
        'Escolha o app da reunião abaixo e continue a mesma sessão, ou comece outra.',
      ),
    keepsTemplate: (template: string) => `Continuar segue com as colunas da sessão interrompida: ${template}.`,
    keepsFolder: (name: string) => `Continuar segue com a pasta da sessão interrompida: ${name}.`,
    keepsContext: 'Continuar segue com o contexto da sessão interrompida:',
  },
  lastSession: {
    heading: 'Última sessão',
    open: 'Ver resumo',
    openFailed: 'Não deu para abrir o resumo. Tente de novo.',
  },
} as const;

export const notIndexedReasons: Readonly<Record<NotIndexedReason, string>> = {
  no_extractable_text: 'Não indexado: sem texto extraível. Envie uma versão do arquivo com texto, não só imagem.',
  password_protected: 'Não indexado: protegido por senha. Envie uma versão sem senha.',
  unsupported_format:
    'Não indexado: fora do formato. O Tesk lê PDF, Word (.docx), PowerPoint (.pptx), Excel (.xlsx), CSV e texto. Salve o arquivo num desses formatos e envie de novo.',
  too_large: 'Não indexado: fora do tamanho. Envie uma versão menor do arquivo.',
  indexing_unavailable: 'Não indexado: indexação indisponível agora. O Tesk tenta de novo sozinho.',
};

export const documents = {
  heading: 'Documentos da conta',
  pills: { indexed: 'Pronto', indexing: 'Indexando', not_indexed: 'Não indexado' },
  notIndexedSection: 'Não indexados',
  general: 'Gerais',
  generalNote: 'Entram em toda reunião.',
  noGeneral: 'Nenhum documento geral.',
  emptyFolder: 'Nenhum documento nesta pasta.',
  allNotIndexed: 'Os documentos desta pasta estão em Não indexados, acima.',
  glanceReady: (n: number) => (n === 0 ? 'Nenhum pronto' : count(n, '1 pronto', `${n} prontos`)),
  glanceIndexing: (n: number) => `${n} indexando`,
  glanceNotIndexed: (n: number) => count(n, '1 não indexado', `${n} não indexados`),
  indexingDetail: 'Indexando. Ele fica pronto sozinho, e a reunião já pode começar.',
  uploadedBy: (who: string, date: string, time: string) => `Enviado por ${who} em ${date} às ${time}`,
  you: 'você',
  someoneElse: 'outra pessoa da conta',
  reading: 'Lendo os documentos da conta.',
  unavailable:
    'O Tesk não conseguiu ler os documentos da conta agora. Ele lê de novo quando você voltar para esta janela.',
  foldersUnavailable:
    'O Tesk não conseguiu ler as pastas da conta agora. Ele lê de novo quando você voltar para esta janela.',
  hint: 'Arraste arquivos para esta janela para subir:',
  formats: 'PDF, Word, PowerPoint, Excel, CSV ou texto.',
  empty: 'A conta ainda não tem documentos.',
  dropHere: 'Solte para subir.',
  sending: (n: number) => count(n, 'Enviando 1 arquivo.', `Enviando ${n} arquivos.`),
  uploadTo: 'Subir para',
  toGeneral: 'Os arquivos que você arrastar vão para Gerais.',
  toFolder: (name: string) => `Os arquivos que você arrastar vão para a pasta ${name}.`,
  notUploaded: (n: number) =>
    count(
      n,
      '1 arquivo não subiu. Confira a conexão e arraste de novo.',
      `${n} arquivos não subiram. Confira a conexão e arraste de novo.`,
    ),
  foldersSkipped: 'Pastas não sobem. Arraste os arquivos de dentro delas.',
  replace: {
    title: (fileName: string) => `Substituir ${fileName}?`,
    text: (who: string, date: string, time: string) =>
      `A conta já tem um documento com este nome, enviado por ${who} em ${date} às ${time}. Substituir troca a versão antiga pela nova para a conta inteira, e a antiga é apagada.`,
    confirm: 'Substituir',
    keep: 'Manter o atual',
    notManageableTitle: (fileName: string) => `${fileName} já está na conta`,
    notManageableText: (who: string, date: string, time: string) =>
      `Ele foi enviado por ${who} em ${date} às ${time}. Só quem enviou e o administrador da conta podem substituir. Para subir como outro documento, renomeie o arquivo.`,
    failed: 'O arquivo não substituiu o documento. Confira a conexão e arraste de novo.',
    refused: 'O documento mudou ou saiu da conta, e nada foi substituído. Arraste o arquivo de novo.',
  },
  delete: {
    action: 'Apagar',
    title: (label: string) => `Apagar ${label}?`,
    text: 'O documento sai das fontes da conta inteira: o Tesk para de usá-lo nas sugestões de todos, e o arquivo guardado também é apagado. Não dá para desfazer.',
    confirm: 'Apagar documento',
    deleted: (label: string) => `O documento ${label} foi apagado.`,
    refused: 'Só quem enviou e o administrador da conta podem apagar este documento.',
    failed: 'O documento não foi apagado. Confira a conexão e tente de novo.',
  },
  move: {
    action: 'Mover',
    title: (label: string) => `Mover ${label} para`,
    movedToGeneral: (label: string) => `O documento ${label} foi para Gerais.`,
    movedToFolder: (label: string, name: string) => `O documento ${label} foi para a pasta ${name}.`,
    sameNameGeneral: 'Já existe um documento com este nome em Gerais, e nada foi movido.',
    sameNameFolder: (name: string) => `Já existe um documento com este nome na pasta ${name}, e nada foi movido.`,
    refused: 'O documento ou a pasta mudou, e nada foi movido. Confira a lista e tente de novo.',
    failed: 'O documento não foi movido. Confira a conexão e tente de novo.',
  },
  folders: {
    create: 'Nova pasta',
    name: 'Nome da pasta',
    createConfirm: 'Criar pasta',
    rename: 'Renomear',
    renameTitle: (name: string) => `Renomear ${name}`,
    delete: 'Apagar pasta',
    deleteTitle: (name: string) => `Apagar a pasta ${name}?`,
    deleteText: 'A pasta sai da conta. Só uma pasta vazia pode ser apagada. Não dá para desfazer.',
    nameEmpty: 'Escreva o nome da pasta.',
    nameTooLong: 'Use até 80 caracteres no nome da pasta.',
    nameInvisible: 'Tire do nome as quebras de linha e os caracteres invisíveis.',
    sameName: 'Já existe uma pasta com este nome na conta.',
    created: (name: string) => `A pasta ${name} foi criada.`,
    createFailed: 'A pasta não foi criada. Confira a conexão e tente de novo.',
    renamed: (name: string) => `A pasta agora se chama ${name}.`,
    renameRefused: 'A pasta mudou ou saiu da conta, e nada foi renomeado.',
    renameFailed: 'A pasta não foi renomeada. Confira a conexão e tente de novo.',
    deleted: (name: string) => `A pasta ${name} foi apagada.`,
    notEmpty: (name: string) =>
      `A pasta ${name} ainda tem documentos, e só uma pasta vazia pode ser apagada. Mova ou apague os documentos dela antes.`,
    deleteRefused: 'A pasta mudou ou saiu da conta, e nada foi apagado.',
    deleteFailed: 'A pasta não foi apagada. Confira a conexão e tente de novo.',
  },
} as const;

export const history = {
  intro: 'Suas sessões, da mais recente para a mais antiga.',
  reading: 'Lendo o histórico.',
  states: {
    preparing: 'Preparando o resumo',
    ready: 'Resumo pronto',
    unavailable: 'O resumo não saiu',
    partial: 'Resumo incompleto',
  },
  retryFailed: 'Não deu para pedir o resumo de novo. Tente de novo.',
  download: 'Baixar',
  downloadLabel: (date: string, time: string) => `Baixar a transcrição de ${date} às ${time}`,
  delete: 'Excluir',
  deleteTitle: (date: string, time: string) => `Excluir a sessão de ${date} às ${time}?`,
  deleteText:
    'A transcrição, os cartões e o resumo desta sessão são excluídos na hora e para sempre. As outras sessões continuam.',
  deleteConfirm: 'Excluir sessão',
  deleted: 'A sessão foi excluída.',
  deleteRefused: 'Esta conta não dá mais acesso ao histórico, e nada foi excluído.',
  deleteFailed: 'A sessão não foi excluída. Confira a conexão e tente de novo.',
  empty: 'Nenhuma sessão nos últimos 90 dias.',
  unreachable: {
    title: 'Sem conexão com o Tesk.',
    text: 'O histórico só abre com internet, porque nada da reunião fica guardado neste computador.',
  },
  refused: {
    title: 'O histórico desta conta não pode ser lido.',
    text: 'Esta conta não dá mais acesso ao histórico.',
  },
  failed: {
    title: 'Chegou um histórico que esta versão não mostra.',
    text: 'Atualize o Tesk quando puder.',
  },
  foot: 'O histórico mostra as sessões dos últimos 90 dias.',
} as const;

export const shortcuts = {
  reopen: 'Reabrir o Tesk',
  panic: 'Ocultar na hora',
  change: 'Trocar',
  capturing: 'Aperte a nova combinação, com Command, Option ou Control.',
  keys: { ctrl: 'Control', alt: 'Option', shift: 'Shift', cmd: 'Command' },
  keyJoin: ' + ',
  taken: (combination: string) => `Outro programa já usa ${combination}. Escolha outra.`,
  incomplete: 'Use Command, Option ou Control junto com uma letra, um número ou uma tecla F.',
  typesACharacter: (combination: string) =>
    `${combination} escreve um caractere no teclado do Mac. Acrescente Command ou escolha outra.`,
  sameAsOther: 'Essa combinação já é a do outro atalho.',
  reopenUnregistered: (combination: string) =>
    `Outro programa já usa ${combination}, e o atalho de reabrir não funciona. Escolha outra combinação. Enquanto isso, o ícone do Tesk reabre a janela.`,
  panicUnregistered: (combination: string) =>
    `Outro programa já usa ${combination}, e o atalho de ocultar na hora não funciona. Escolha outra combinação.`,
  restore: 'Restaurar padrões',
  restored: 'Os atalhos voltaram às combinações de fábrica.',
} as const;

export const accountPage = {
  inAccount: (name: string, admin: boolean) => `Você está na conta ${name}${admin ? ', e você a administra.' : '.'}`,
  template: (template: string) => `Modelo de colunas: ${template}.`,
  openInBrowser: 'Abrir a conta no navegador',
  integrations: 'Integrações',
  crmConnected: (crm: string) => `${crm} conectado`,
  aiConnections: (n: number) => count(n, `${n} IA conectada`, `${n} IAs conectadas`),
  integrationsJoin: ' · ',
  noIntegrations: 'Nenhuma integração',
  integrationsLoading: 'Lendo as integrações da conta.',
  integrationsUnavailable: 'O Tesk não conseguiu ler as integrações da conta agora.',
  crmNames: { hubspot: 'HubSpot', pipedrive: 'Pipedrive' },
  switchAccount: 'Trocar de conta',
  otherAccounts: 'Outras contas',
} as const;

export const settings = {
  appearance: 'Aparência',
  theme: 'Tema',
  themes: { system: 'Sistema', light: 'Claro', dark: 'Escuro' },
  systemNote: 'Em Sistema, o Tesk acompanha o tema do computador.',
  about: 'Sobre',
  checkForUpdate: 'Procurar atualização',
  checking: 'Procurando…',
  up_to_date: 'O Tesk está na versão mais recente.',
  session_open: 'Uma sessão sua ainda está aberta, e o Tesk só procura atualização depois que ela fechar.',
  unreachable: 'Sem resposta do Tesk, e a busca por atualização não aconteceu. Confira a internet e tente de novo.',
  failed: 'Não deu para procurar atualização desta vez. Tente de novo em instantes.',
} as const;

export const help = {
  center: 'Central de ajuda',
  centerText: 'Artigos curtos sobre o uso do Tesk, no site.',
  openCenter: 'Abrir a central de ajuda',
  centerNotOpened: 'Não foi possível abrir a central de ajuda.',
  support: 'Falar com o suporte',
  email: (address: string) => `E-mail: ${address}`,
  whatsapp: (number: string) => `WhatsApp: ${number}`,
  answerTime: 'Respondemos em até 5 dias.',
  reportProblem: 'Relatar um problema',
  problemPrompt: 'O que aconteceu?',
  suggest: 'Sugerir uma melhoria',
  suggestionPrompt: 'O que o Tesk poderia fazer melhor?',
  counter: (n: number) => `${n} de 4000 caracteres`,
  includeLog: 'Incluir o registro do app',
  includeLogNote:
    'O registro mostra o que o app fez nos últimos dias, sem nada do que foi dito nas reuniões. Ele fica guardado por 30 dias e depois é apagado.',
  send: 'Enviar',
  sent: 'Pedido enviado. A equipe responde por e-mail em até 5 dias.',
  suggestionSent: 'Sugestão enviada. A equipe lê todas e responde por e-mail quando precisar saber mais.',
  limited: (address: string) =>
    `Não dá para mandar outro pedido agora. Tente de novo mais tarde ou escreva para ${address}.`,
  unavailable: 'Não foi possível enviar o pedido agora.',
} as const;
