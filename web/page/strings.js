// The page's words in English and Japanese. zvText(key, values) fills
// {name} fields; a value may be a function of the values (plurals).
"use strict";

const zvStrings = {
  en: {
    title: "zarvel: open MAG, MAKI, PIC and PIC2 pictures",
    language: "Language",
    intro: "Open MAG, MAKI, PIC and PIC2 pictures (and PNG or JPEG to convert), see them with their texts, and save them as PNG, MAG or PIC2. Everything happens in this page: nothing is uploaded.",
    dropHelp: "Drop files, a folder, a ZIP or a disk image anywhere on this page, paste them, or",
    chooseFiles: "Choose files",
    chooseFolder: "Choose a folder",
    salvage: "keep what a damaged file yields",
    zoom: "Zoom",
    fit: "Fit",
    aspect: "Display aspect",
    saveAllAs: "Save every picture as",
    saveZip: "Save all as ZIP",
    dither: "dither when reducing to 256 colours (MAG)",
    clearAll: "Clear all",
    keys: "Keys: ← → between pictures, 0 fit, 1–4 zoom, A display aspect",
    cancel: "Cancel",
    loading: "Loading the decoders…",
    ready: "Ready: {formats}, PNG and JPEG.",
    startFailed: "The decoders could not start: {reason}",
    reading: "Reading {done} of {total}: {name}",
    saving: "Saving {done} of {total}: {name}",
    shown: ({ n }) => (n === 1 ? "1 picture shown" : `${n} pictures shown`),
    failed: ({ n }) => (n === 1 ? "1 file cannot be read" : `${n} files cannot be read`),
    skipped: ({ n }) => (n === 1 ? "1 file that is not a picture skipped" : `${n} files that are not pictures skipped`),
    cancelled: "Cancelled; {n} files not read.",
    cannotRead: "Cannot be read: {reason}",
    noPictures: "no pictures inside this archive or disk image",
    memberGone: "the picture is no longer in its archive or disk image",
    tooLarge: "{width} x {height} needs {needs} MiB in the page (the picture and its RGBA), above the page's limit of {limit} MiB",
    salvageHint: "Tick “keep what a damaged file yields” to see what it holds.",
    format: "Format",
    size: "Size",
    colours: "Colours",
    palette: ({ n, bits }) => `${n} (${bits}-bit palette)`,
    direct: "direct colour ({bits}-bit)",
    paletteView: "Palette ({n} colours)",
    scaled: "Shown scaled down to {width} × {height}: too large for the browser at full size.",
    save: "Save {format}",
    saveLabel: "Save {name} as {format}",
    remove: "Remove",
    removeLabel: "Remove {name} from the page",
    pictureLabel: "{format} picture {name}, {width} by {height}",
    saved: "Saved {name} as {format}.",
    cannotSave: "{name}: cannot save as {format}: {reason}",
    savedAll: ({ n, format }) => (n === 1 ? `Saved 1 picture as ${format}.` : `Saved ${n} pictures as ${format}.`),
    leftOut: "Left out: {list}",
    Author: "Author", Title: "Title", Comment: "Comment", Machine: "Machine", Aspect: "Aspect",
  },
  ja: {
    title: "zarvel: MAG・MAKI・PIC・PIC2 画像を開く",
    language: "言語",
    intro: "MAG・MAKI・PIC・PIC2 の画像（変換用に PNG と JPEG も）を開き、テキストと一緒に表示して、PNG・MAG・PIC2 で保存できます。処理はすべてこのページの中で行い、何もアップロードしません。",
    dropHelp: "ファイル、フォルダー、ZIP やディスクイメージをこのページのどこかにドロップするか、貼り付けるか、",
    chooseFiles: "ファイルを選ぶ",
    chooseFolder: "フォルダーを選ぶ",
    salvage: "壊れたファイルから読める部分を残す",
    zoom: "拡大",
    fit: "全体",
    aspect: "表示の縦横比",
    saveAllAs: "すべての画像の保存形式",
    saveZip: "すべてを ZIP で保存",
    dither: "256 色に減色するときディザをかける（MAG）",
    clearAll: "すべて外す",
    keys: "キー: ← → で画像を移動、0 で全体、1〜4 で拡大、A で表示の縦横比",
    cancel: "中止",
    loading: "デコーダーを読み込んでいます…",
    ready: "準備ができました: {formats}、PNG、JPEG。",
    startFailed: "デコーダーを開始できません: {reason}",
    reading: "{total} 件中 {done} 件目を読んでいます: {name}",
    saving: "{total} 件中 {done} 件目を保存しています: {name}",
    shown: "{n} 枚を表示",
    failed: "{n} 件は読めません",
    skipped: "画像でない {n} 件を飛ばしました",
    cancelled: "中止しました。{n} 件は読んでいません。",
    cannotRead: "読めません: {reason}",
    noPictures: "このアーカイブまたはディスクイメージには画像がありません",
    memberGone: "この画像はアーカイブまたはディスクイメージにもうありません",
    tooLarge: "{width} × {height} の画像はこのページで {needs} MiB（画像とその RGBA）を要し、ページの上限 {limit} MiB を超えます",
    salvageHint: "「壊れたファイルから読める部分を残す」にチェックすると、読める部分を表示します。",
    format: "形式",
    size: "大きさ",
    colours: "色数",
    palette: "{n} 色（{bits} ビットのパレット）",
    direct: "フルカラー（{bits} ビット）",
    paletteView: "パレット（{n} 色）",
    scaled: "大きすぎるため {width} × {height} に縮小して表示しています。",
    save: "{format} で保存",
    saveLabel: "{name} を {format} で保存",
    remove: "外す",
    removeLabel: "{name} をページから外す",
    pictureLabel: "{format} 画像 {name}、{width} × {height}",
    saved: "{name} を {format} で保存しました。",
    cannotSave: "{name}: {format} で保存できません: {reason}",
    savedAll: "{n} 枚を {format} で保存しました。",
    leftOut: "保存しなかったもの: {list}",
    Author: "作者", Title: "題名", Comment: "コメント", Machine: "機種", Aspect: "縦横比",
  },
};

// The browser's first language when it is Japanese, else English.
function zvBrowserLanguage() {
  const wanted = navigator.languages && navigator.languages.length ? navigator.languages : [navigator.language || "en"];
  return /^ja\b/i.test(wanted[0] || "") ? "ja" : "en";
}

let zvLanguage = "en";

function zvText(key, values = {}) {
  const entry = zvStrings[zvLanguage][key] ?? zvStrings.en[key];
  if (entry === undefined) return key;
  if (typeof entry === "function") return entry(values);
  return entry.replace(/\{(\w+)\}/g, (whole, name) => (name in values ? String(values[name]) : whole));
}
