#!/usr/bin/env python3
"""velkari beside other tokenizer libraries: training, encoding, decoding and memory.

The peers come from the `bench` extra, never from the package's own dependencies:
- Hugging Face `tokenizers`: its BPE trainer and encoder, once with the byte-level
  pre-tokenizer (GPT-2's split pattern over bytes) and once with the whitespace pre-tokenizer
  (`\\w+|[^\\w\\s]+` over characters);
- `sentencepiece` BPE, lossless: identity normalization, whitespace kept as it is (no folding of
  runs of spaces, no stripping), byte fallback, every character covered, and trained on pages of
  the file (4,096 characters at most, cut at line ends) so that newlines are characters it learns like others
  rather than the line breaks that split its training sentences (`sentencepiece_train`);
- `tiktoken`, with an `Encoding` built here from the byte-level model trained on the same text
  (`tiktoken_ranks`), so nothing is downloaded.

Every library runs on one thread (the batch calls too), so that the figures compare the work per
byte rather than the number of cores. Each peer is given the vocabulary size that makes it learn
as many merges as velkari learned from the same file; a first untimed training finds that size.
Training runs in a fresh process per call (time and peak memory); encoding and decoding run in
this process, in rounds that take the tokenizers in turn, and each figure is the median over the
rounds of CPU time.

`run(files, runs, quick, models_dir, say)` is called by bench/run.py. This file also runs as the
worker of those fresh processes (`peers.py train ...`, `peers.py encode-peak ...`).
"""

from __future__ import annotations

import os

# One thread each: the libraries read these when their thread pools start.
os.environ["RAYON_NUM_THREADS"] = "1"
os.environ["TOKENIZERS_PARALLELISM"] = "false"

import json  # noqa: E402
import re  # noqa: E402
import statistics  # noqa: E402
import struct  # noqa: E402
import subprocess  # noqa: E402
import sys  # noqa: E402
import tempfile  # noqa: E402
import time  # noqa: E402
from pathlib import Path  # noqa: E402
from typing import Any, Callable  # noqa: E402

VELKARI = "velkari"
HF_BYTE = "hf_byte"
HF_WHITESPACE = "hf_whitespace"
SENTENCEPIECE = "sentencepiece"
TIKTOKEN = "tiktoken"
TRAINERS = [VELKARI, HF_BYTE, HF_WHITESPACE, SENTENCEPIECE]
ENCODERS = [VELKARI, HF_BYTE, HF_WHITESPACE, SENTENCEPIECE, TIKTOKEN]
PEERS = [HF_BYTE, HF_WHITESPACE, SENTENCEPIECE, TIKTOKEN]
LABELS = {
    VELKARI: "velkari",
    HF_BYTE: "HF tokenizers BPE, byte-level",
    HF_WHITESPACE: "HF tokenizers BPE, whitespace",
    SENTENCEPIECE: "sentencepiece BPE",
    TIKTOKEN: "tiktoken (byte-level model)",
}

# GPT-2's split pattern, which the byte-level pre-tokenizer applies; tiktoken gets the same one.
BYTE_LEVEL_PATTERN = r"""'s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+"""
SENTENCEPIECE_META = 3  # <unk>, <s>, </s>
SENTENCEPIECE_BYTES = 256  # <0x00> to <0xFF>, the byte fallback
PAGE_CHARACTERS = 4096  # sentencepiece trains on pages of at most this many characters
SHORT_TEXT = "Tokenize this."  # 14 bytes: the per-call overhead figure
PARAGRAPH_BYTES = 1_500_000  # held-out paragraphs encoded one call each, per corpus
STRING_BYTES = 1_000_000  # the one long string


def versions() -> dict[str, str]:
    found = {}
    for module in ("tokenizers", "sentencepiece", "tiktoken"):
        try:
            found[module] = __import__(module).__version__
        except ImportError:
            pass
    return found


# ---------------------------------------------------------------------------------------------
# The byte-level model as a tiktoken Encoding

def byte_alphabet() -> dict[str, int]:
    """The printable character that the byte-level pre-tokenizer writes for each byte (GPT-2's
    table): printable Latin-1 bytes stand for themselves, the others move to U+0100 and up."""
    kept = list(range(ord("!"), ord("~") + 1)) + list(range(ord("¡"), ord("¬") + 1)) + \
        list(range(ord("®"), ord("ÿ") + 1))
    characters = {byte: chr(byte) for byte in kept}
    shifted = 0
    for byte in range(256):
        if byte not in characters:
            characters[byte] = chr(256 + shifted)
            shifted += 1
    return {character: byte for byte, character in characters.items()}


def tiktoken_ranks(merges: list[tuple[str, str]]) -> dict[bytes, int]:
    """Ranks for tiktoken from a byte-level BPE's merges, in the order they were learned: the 256
    bytes first, then each merged token. tiktoken merges the adjacent pair whose concatenation
    has the lowest rank, which is the byte-level BPE's order as long as each token has one way
    of being made; a token made by two merges keeps the rank of the first."""
    to_byte = byte_alphabet()
    ranks = {bytes([byte]): byte for byte in range(256)}
    for left, right in merges:
        token = bytes(to_byte[c] for c in left + right)
        if token not in ranks:
            ranks[token] = len(ranks)
    return ranks


def hf_merges(tokenizer: Any) -> list[tuple[str, str]]:
    merges = json.loads(tokenizer.to_str())["model"]["merges"]
    return [tuple(m) if isinstance(m, list) else tuple(m.split(" ", 1)) for m in merges]


def tiktoken_from(tokenizer: Any, name: str) -> Any:
    """A tiktoken Encoding of a trained byte-level BPE (a `tokenizers.Tokenizer`)."""
    import tiktoken
    return tiktoken.Encoding(name=f"velkari-bench-{name}", pat_str=BYTE_LEVEL_PATTERN,
                             mergeable_ranks=tiktoken_ranks(hf_merges(tokenizer)), special_tokens={})


def tiktoken_encoding(hf_json: Path) -> Any:
    from tokenizers import Tokenizer
    return tiktoken_from(Tokenizer.from_file(str(hf_json)), hf_json.stem)


def check_tiktoken(hf: Any, encoding: Any, texts: list[str]) -> dict[str, Any]:
    """The converted encoding must give the byte-level model's tokens: the share of texts on
    which the token bytes are identical, and that every text round-trips. The benchmark stops if
    the conversion is wrong (fewer than 99% identical)."""
    to_byte = byte_alphabet()
    same = 0
    for text in texts:
        ours = [encoding.decode_single_token_bytes(t) for t in encoding.encode_ordinary(text)]
        theirs = [bytes(to_byte[c] for c in token) for token in hf.encode(text, add_special_tokens=False).tokens]
        same += ours == theirs
        if encoding.decode(encoding.encode_ordinary(text)) != text:
            raise SystemExit(f"tiktoken conversion: no round trip of {text[:60]!r}")
    share = same / len(texts) if texts else 1.0
    if share < 0.99:
        raise SystemExit(f"tiktoken conversion: only {share:.1%} of texts give the byte-level model's tokens")
    return {"texts": len(texts), "identical": same, "share": share}


# ---------------------------------------------------------------------------------------------
# Training, in a fresh process per call

def peak_kib() -> int:
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmHWM"))


def velkari_merges(model_file: Path) -> int:
    """The number of merges in a model file: the count that follows the `lookup` entries."""
    data = model_file.read_bytes()
    (count,) = struct.unpack_from("<Q", data, 0)
    offset = 8
    for _ in range(count):
        _, length = struct.unpack_from("<HQ", data, offset)
        offset += 10 + length
    return struct.unpack_from("<Q", data, offset)[0]


def sentencepiece_merges(processor: Any) -> int:
    """Every piece longer than one character is the result of one merge (the byte pieces,
    written `<0x41>`, are not)."""
    return sum(1 for i in range(processor.get_piece_size())
               if not (processor.is_control(i) or processor.is_unknown(i) or processor.is_byte(i))
               and len(processor.id_to_piece(i)) > 1)


def pages(text: str, size: int = PAGE_CHARACTERS) -> list[str]:
    """`text` cut into pages of at most `size` characters, each ending at the last line end
    within them (a longer line is a page of its own): joined, they give the text back."""
    out, start = [], 0
    while start < len(text):
        end = text.rfind("\n", start, start + size) + 1
        if end <= start:
            end = text.find("\n", start + size) + 1 or len(text)
        if len(text) - start <= size:
            end = len(text)
        out.append(text[start:end])
        start = end
    return out


def sentencepiece_train(texts: Any, vocab_size: int, threads: int = 1,
                        character_coverage: float = 1.0) -> bytes:
    """A sentencepiece BPE model (its bytes) that gives every text back: identity
    normalization, runs of spaces kept (and pieces of spaces alone allowed, for indentation),
    byte fallback for characters it has no piece for. `texts` are its training sentences: pages
    with their newlines, since a file would be split into lines and the newlines lost."""
    import io

    import sentencepiece
    written = io.BytesIO()
    sentencepiece.SentencePieceTrainer.train(
        sentence_iterator=iter(texts), model_writer=written, model_type="bpe",
        vocab_size=vocab_size, character_coverage=character_coverage,
        normalization_rule_name="identity", remove_extra_whitespaces=False,
        allow_whitespace_only_pieces=True, byte_fallback=True, split_digits=False,
        num_threads=threads, max_sentence_length=1 << 20, hard_vocab_limit=True, minloglevel=2)
    return written.getvalue()


def train_worker(kind: str, train_file: str, vocab_size: int, output: str) -> None:
    """Trains one model from `train_file` in the current directory and prints one JSON line:
    cpu_s, wall_s, growth_mib, merges, vocab."""
    if kind == VELKARI:
        import velkari
        Path("empty.model").write_bytes(bytes(24))
        model = velkari.load_from_file("empty.model")
        null = os.open(os.devnull, os.O_WRONLY)
        saved = os.dup(1)
        os.dup2(null, 1)  # the progress lines go to file descriptor 1
        before = peak_kib()
        cpu, wall = time.process_time(), time.perf_counter()
        model.train(train_file, False, "train.log")
        wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
        after = peak_kib()
        os.dup2(saved, 1)
        Path(output).write_bytes(Path("tokenizer").read_bytes())
        merges, vocab = velkari_merges(Path(output)), len(model.vocab())
    elif kind in (HF_BYTE, HF_WHITESPACE):
        from tokenizers import Tokenizer, decoders, models, pre_tokenizers, trainers
        tokenizer = Tokenizer(models.BPE())
        if kind == HF_BYTE:
            tokenizer.pre_tokenizer = pre_tokenizers.ByteLevel(add_prefix_space=False)
            tokenizer.decoder = decoders.ByteLevel()
            alphabet = pre_tokenizers.ByteLevel.alphabet()
        else:
            tokenizer.pre_tokenizer = pre_tokenizers.Whitespace()
            alphabet = []
        trainer = trainers.BpeTrainer(vocab_size=vocab_size, min_frequency=0, show_progress=False,
                                      special_tokens=[], initial_alphabet=alphabet)
        before = peak_kib()
        cpu, wall = time.process_time(), time.perf_counter()
        tokenizer.train([train_file], trainer)
        wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
        after = peak_kib()
        tokenizer.save(output)
        merges, vocab = len(hf_merges(tokenizer)), tokenizer.get_vocab_size()
    elif kind == SENTENCEPIECE:
        import sentencepiece
        before = peak_kib()
        cpu, wall = time.process_time(), time.perf_counter()
        text = Path(train_file).read_text(encoding="utf-8", errors="replace")
        model = sentencepiece_train(pages(text), vocab_size)
        wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
        after = peak_kib()
        Path(output).write_bytes(model)
        processor = sentencepiece.SentencePieceProcessor(model_file=output)
        merges, vocab = sentencepiece_merges(processor), processor.get_piece_size()
    else:
        raise SystemExit(f"unknown trainer {kind}")
    print(json.dumps({"cpu_s": cpu, "wall_s": wall, "growth_mib": (after - before) / 1024,
                      "merges": merges, "vocab": vocab}))


def train_call(kind: str, train_file: str, vocab_size: int, output: Path) -> dict[str, Any]:
    with tempfile.TemporaryDirectory() as directory:
        result = subprocess.run([sys.executable, __file__, "train", kind, train_file, str(vocab_size), str(output)],
                                cwd=directory, capture_output=True, text=True)
    if result.returncode != 0:
        raise SystemExit(f"training {kind} on {train_file} failed:\n{result.stdout}{result.stderr}")
    return json.loads(result.stdout.strip().splitlines()[-1])


def first_vocab_guess(kind: str, text: str, merges: int) -> int:
    """The vocabulary size that should give `merges` merges: the base alphabet plus the merges."""
    if kind == HF_BYTE:
        return 256 + merges
    if kind == HF_WHITESPACE:
        return len({c for c in text if not c.isspace()}) + merges
    if kind == SENTENCEPIECE:
        return SENTENCEPIECE_META + SENTENCEPIECE_BYTES + len(set(text.replace(" ", "\u2581"))) + merges
    raise ValueError(kind)


def training(corpora: list[tuple[str, str]], runs: int, models_dir: Path,
             say: Callable[[str], None]) -> dict[str, Any]:
    """Trains velkari on each file, then each peer with matched merges (the first round finds the
    vocabulary size that gives them; a trial that misses is not counted); then further rounds of
    all trainers in turn. Returns {corpus: {trainer: {vocab_size, merges, cpu_s, wall_s, growth_mib, runs}}}."""
    out: dict[str, Any] = {}
    sizes: dict[tuple[str, str], int] = {}
    samples: dict[tuple[str, str], list[dict[str, Any]]] = {}
    for label, path in corpora:
        say(f"peers: training velkari on {label}")
        first = train_call(VELKARI, path, 0, models_dir / f"{label}.velkari.model")
        target = first["merges"]
        samples[(label, VELKARI)] = [first]
        sizes[(label, VELKARI)] = 0
        text = Path(path).read_text(encoding="utf-8", errors="replace")
        for kind in TRAINERS[1:]:
            vocab = first_vocab_guess(kind, text, target)
            samples[(label, kind)] = []
            for attempt in range(4):
                say(f"peers: {kind} on {label}, vocabulary {vocab:,} for {target:,} merges")
                trial = train_call(kind, path, vocab, models_dir / f"{label}.{kind}.model")
                if trial["merges"] == target:
                    samples[(label, kind)].append(trial)  # the first round
                    break
                vocab += target - trial["merges"]
            sizes[(label, kind)] = vocab
        out[label] = {"bytes": Path(path).stat().st_size, "target_merges": target}
    round_ = 1
    while any(len(rows) < runs for rows in samples.values()):
        round_ += 1
        say(f"peers: training round {round_} of {runs}")
        order = TRAINERS[round_ % len(TRAINERS):] + TRAINERS[:round_ % len(TRAINERS)]
        for label, path in corpora:
            for kind in order:
                if len(samples[(label, kind)]) < runs:
                    samples[(label, kind)].append(
                        train_call(kind, path, sizes[(label, kind)], models_dir / f"{label}.{kind}.model"))
    for (label, kind), rows in samples.items():
        out[label][kind] = {
            "vocab_size": sizes[(label, kind)], "merges": rows[-1]["merges"], "vocab": rows[-1]["vocab"],
            "cpu_s": statistics.median(r["cpu_s"] for r in rows),
            "wall_s": statistics.median(r["wall_s"] for r in rows),
            "growth_mib": max(r["growth_mib"] for r in rows), "runs": len(rows),
        }
    return out


# ---------------------------------------------------------------------------------------------
# Encoding and decoding, in this process

class Tokenizers:
    """One model per library, all trained on the same text, behind the same four calls."""

    def __init__(self, models_dir: Path, label: str) -> None:
        import sentencepiece
        import velkari
        from tokenizers import Tokenizer
        self.velkari = velkari.load_from_file(str(models_dir / f"{label}.velkari.model"))
        self.hf = {kind: Tokenizer.from_file(str(models_dir / f"{label}.{kind}.model"))
                   for kind in (HF_BYTE, HF_WHITESPACE)}
        self.sp = sentencepiece.SentencePieceProcessor(model_file=str(models_dir / f"{label}.{SENTENCEPIECE}.model"))
        self.tiktoken = tiktoken_encoding(models_dir / f"{label}.{HF_BYTE}.model")

    def encode(self, kind: str) -> Callable[[str], list[int]]:
        if kind == VELKARI:
            return self.velkari.encode
        if kind in self.hf:
            hf = self.hf[kind]
            return lambda text: hf.encode(text, add_special_tokens=False).ids
        if kind == SENTENCEPIECE:
            return self.sp.encode
        return self.tiktoken.encode_ordinary

    def encode_batch(self, kind: str) -> Callable[[list[str]], list[list[int]]] | None:
        """The library's call for many texts at once (velkari has none)."""
        if kind in self.hf:
            hf = self.hf[kind]
            batch = getattr(hf, "encode_batch_fast", hf.encode_batch)
            return lambda texts: [e.ids for e in batch(texts, add_special_tokens=False)]
        if kind == SENTENCEPIECE:
            return lambda texts: self.sp.encode(texts, num_threads=1)
        if kind == TIKTOKEN:
            return lambda texts: self.tiktoken.encode_ordinary_batch(texts, num_threads=1)
        return None

    def decode(self, kind: str) -> Callable[[list[int]], str]:
        if kind == VELKARI:
            return self.velkari.decode
        if kind in self.hf:
            return self.hf[kind].decode
        if kind == SENTENCEPIECE:
            return self.sp.decode
        return self.tiktoken.decode


def paragraphs_of(text: str, budget: int) -> list[str]:
    """Paragraphs (blocks between blank lines, or lines where the text has no blank lines), in
    order, up to `budget` bytes in all."""
    blocks = [b.strip() for b in text.split("\n\n")]
    if len(blocks) < 100:
        blocks = [b.strip() for b in text.splitlines()]
    kept, total = [], 0
    for block in blocks:
        if not block:
            continue
        kept.append(block)
        total += len(block.encode())
        if total >= budget:
            break
    return kept


def sentences_of(paragraphs: list[str], limit: int = 5_000) -> list[str]:
    pieces = (s for p in paragraphs for s in re.split(r"(?<=[.!?。！？])\s*", p.replace("\n", " ")))
    return [s for s in pieces if 20 <= len(s.encode()) <= 200][:limit]


def cpu_time(call: Callable[[], Any]) -> tuple[float, Any]:
    start = time.process_time()
    result = call()
    return time.process_time() - start, result


def per_call(call: Callable[[], Any], seconds: float = 0.05) -> float:
    """CPU seconds per call of a short call, over a loop that lasts about `seconds`."""
    count = 100
    while True:
        start = time.process_time()
        for _ in range(count):
            call()
        elapsed = time.process_time() - start
        if elapsed >= seconds:
            return elapsed / count
        count *= 4


def usable(tokenizers: Tokenizers, pieces: list[str]) -> list[str]:
    """The pieces every tokenizer encodes and decodes; velkari stops with FatalError on a piece
    its merges reduce to a single id."""
    kept = []
    for piece in pieces:
        try:
            for kind in ENCODERS:
                tokenizers.decode(kind)(tokenizers.encode(kind)(piece))
            kept.append(piece)
        except BaseException as error:
            if type(error).__name__ != "FatalError":
                raise
    return kept


def encoding(corpora: list[tuple[str, str]], runs: int, quick: bool, models_dir: Path,
             say: Callable[[str], None]) -> dict[str, Any]:
    out: dict[str, Any] = {}
    for label, held_out_path in corpora:
        say(f"peers: encoding and decoding {label}")
        tokenizers = Tokenizers(models_dir, label)
        held_out = Path(held_out_path).read_text(encoding="utf-8")
        all_paragraphs = paragraphs_of(held_out, (PARAGRAPH_BYTES // 8) if quick else PARAGRAPH_BYTES)
        paragraphs = usable(tokenizers, all_paragraphs)
        sentences = usable(tokenizers, sentences_of(paragraphs))
        string = held_out.encode()[:STRING_BYTES].decode("utf-8", "ignore")
        paragraph_bytes = sum(len(p.encode()) for p in paragraphs)
        sentence_bytes = sum(len(s.encode()) for s in sentences)
        string_bytes = len(string.encode())
        check = check_tiktoken(tokenizers.hf[HF_BYTE], tokenizers.tiktoken, paragraphs[:2000])

        times: dict[str, dict[str, list[float]]] = {kind: {} for kind in ENCODERS}
        facts: dict[str, dict[str, Any]] = {kind: {} for kind in ENCODERS}
        for round_ in range(runs):
            order = ENCODERS[round_ % len(ENCODERS):] + ENCODERS[:round_ % len(ENCODERS)]
            for kind in order:
                encode, decode, batch = tokenizers.encode(kind), tokenizers.decode(kind), tokenizers.encode_batch(kind)
                record = times[kind]
                elapsed, ids = cpu_time(lambda: [encode(p) for p in paragraphs])
                record.setdefault("encode_paragraphs_s", []).append(elapsed)
                if batch is not None:
                    elapsed, batch_ids = cpu_time(lambda: batch(paragraphs))
                    record.setdefault("encode_batch_s", []).append(elapsed)
                    facts[kind]["batch_same_ids"] = batch_ids == ids
                elapsed, string_ids = cpu_time(lambda: encode(string))
                record.setdefault("encode_string_s", []).append(elapsed)
                elapsed, decoded = cpu_time(lambda: [decode(i) for i in ids])
                record.setdefault("decode_paragraphs_s", []).append(elapsed)
                sentence_ids = [encode(s) for s in sentences]
                elapsed, _ = cpu_time(lambda: [decode(i) for i in sentence_ids])
                record.setdefault("decode_sentences_s", []).append(elapsed)
                short_ids = encode(SHORT_TEXT)
                record.setdefault("encode_short_s", []).append(per_call(lambda: encode(SHORT_TEXT)))
                record.setdefault("decode_short_s", []).append(per_call(lambda: decode(short_ids)))
                if round_ == 0:
                    facts[kind].update({
                        "paragraph_tokens": sum(map(len, ids)),
                        "string_tokens": len(string_ids),
                        "sentence_tokens": sum(map(len, sentence_ids)),
                        "decoded_bytes": sum(len(d.encode()) for d in decoded),
                        "round_trips": sum(d == p for d, p in zip(decoded, paragraphs)),
                    })
        out[label] = {
            "held_out": Path(held_out_path).name,
            "paragraphs": len(paragraphs), "paragraphs_left_out": len(all_paragraphs) - len(paragraphs),
            "paragraph_bytes": paragraph_bytes, "sentences": len(sentences), "sentence_bytes": sentence_bytes,
            "string_bytes": string_bytes, "short_bytes": len(SHORT_TEXT.encode()), "tiktoken_check": check,
            "tokenizers": {kind: {**{key: statistics.median(values) for key, values in times[kind].items()},
                                  **facts[kind], "runs": runs} for kind in ENCODERS},
        }
        string_file = models_dir / f"{label}.string.txt"
        string_file.write_text(string, encoding="utf-8")
        for kind in ENCODERS:
            out[label]["tokenizers"][kind]["encode_peak"] = encode_peak(kind, models_dir, label, string_file)
    return out


def encode_peak_worker(kind: str, models_dir: str, label: str, text_file: str) -> None:
    tokenizers = Tokenizers(Path(models_dir), label)
    encode = tokenizers.encode(kind)
    text = Path(text_file).read_text(encoding="utf-8")
    before = peak_kib()
    ids = encode(text)
    after = peak_kib()
    print(json.dumps({"growth_mib": (after - before) / 1024, "ids": len(ids)}))


def encode_peak(kind: str, models_dir: Path, label: str, text_file: Path) -> dict[str, Any]:
    """Growth of the peak resident set over one encode of the string, in a fresh process that
    has loaded every model (the same baseline for all)."""
    result = subprocess.run([sys.executable, __file__, "encode-peak", kind, str(models_dir), label, str(text_file)],
                            capture_output=True, text=True)
    if result.returncode != 0:
        raise SystemExit(f"encode-peak {kind} failed:\n{result.stderr}")
    return json.loads(result.stdout.strip().splitlines()[-1])


# ---------------------------------------------------------------------------------------------

def run(files: dict[str, str], runs: int, training_runs: int, quick: bool, models_dir: Path,
        say: Callable[[str], None]) -> dict[str, Any] | None:
    found = versions()
    missing = [name for name in ("tokenizers", "sentencepiece", "tiktoken") if name not in found]
    if missing:
        say(f"peers: {', '.join(missing)} not installed (pip install '.[bench]'): no comparison with them")
        return None
    models_dir.mkdir(parents=True, exist_ok=True)
    train_corpora = [("english", files["english_train"]), ("english_4_chunks", files["english_4_chunks"]),
                     ("mixed", files["mixed_train"])]
    results: dict[str, Any] = {"versions": found}
    results["training"] = training(train_corpora, training_runs, models_dir, say)
    results["encoding"] = encoding([("english", files["english_held_out"]), ("mixed", files["mixed_held_out"])],
                                   runs, quick, models_dir, say)
    return results


if __name__ == "__main__":
    if sys.argv[1] == "train":
        train_worker(sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5])
    elif sys.argv[1] == "encode-peak":
        encode_peak_worker(*sys.argv[2:6])
    else:
        raise SystemExit(__doc__)
