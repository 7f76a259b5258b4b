"""The tokenizers of the language-model benchmark, each trained on the same training text at the
same total vocabulary and encoding the same pages, behind one small interface.

Runs in the project's environment (velkari_tools, the peers of the `bench` extra). A tokenizer
is named by a spec:
- `velkari-chunked:ENCODING`: the module's chunked training as `velkari train --chunked
  --byte-fallback --vocab-size N` runs it, then the model encoded the ENCODING way;
- `velkari-learn:ENCODING`: the whole-corpus learner (`velkari_tools.learn.learn`, as `velkari
  train --vocab-size N` runs it: within its pieces), then the model encoded the ENCODING way;
- `velkari-learn-superwords:ENCODING`: the same learner with `transition` at half the
  vocabulary, so that tokens may cross piece boundaries from there on;
- `velkari:PATH:ENCODING`: a model file made elsewhere (any training), encoded the ENCODING way;
- `hf-byte`: HF `tokenizers` BPE with the byte-level pre-tokenizer (256 byte symbols);
- `sentencepiece`: sentencepiece BPE, lossless (bench/peers.py's `sentencepiece_train`).

ENCODING, for velkari models: `ranked` (Model.encode_ranked, which also follows a model's own
pieces setting), `ranked-pieces` (the text first cut into bench/lm/pieces.py's pieces, each
encoded alone in rank order), `encode` (the module's encode), or the name of any other method
of velkari_tools.Model that takes a str and returns ids.
"""

from __future__ import annotations

import os
import sys
from pathlib import Path
from typing import Any, Callable

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent))
import peers  # noqa: E402  (bench/ is not a package)
from pieces import pieces  # noqa: E402

ENCODINGS = ("ranked", "ranked-pieces", "encode")
PEERS = ("hf-byte", "sentencepiece")
LEARNED = ("velkari-learn", "velkari-learn-superwords")
LABELS = {"ranked": "rank order", "ranked-pieces": "rank order within pieces", "encode": "encode"}


class Tokenizer:
    """A trained tokenizer: its label, total vocabulary, and batch encode and decode of pages."""

    def __init__(self, spec: str, label: str, vocab: int, encode_pages: Callable[[list[str]], list[list[int]]],
                 decode: Callable[[list[int]], str], notes: str = "") -> None:
        self.spec, self.label, self.vocab = spec, label, vocab
        self.encode_pages, self.decode, self.notes = encode_pages, decode, notes


def velkari_encoder(model: Any, encoding: str, threads: int) -> Callable[[list[str]], list[list[int]]]:
    if encoding == "ranked":
        return lambda texts: model.encode_batch(texts, ranked=True, threads=threads)
    if encoding == "encode":
        return lambda texts: model.encode_batch(texts, ranked=False, threads=threads)
    if encoding == "ranked-pieces":
        def encode(texts: list[str]) -> list[list[int]]:
            out = []
            for text in texts:
                ids: list[int] = []
                for piece_ids in model.encode_batch(pieces(text), ranked=True, threads=threads):
                    ids.extend(piece_ids)
                out.append(ids)
            return out
        return encode
    method = getattr(model, encoding, None)
    if not callable(method) or encoding.startswith("_"):
        raise SystemExit(f"unknown encoding {encoding!r}: one of {', '.join(ENCODINGS)} or a method of "
                         "velkari_tools.Model")
    return lambda texts: [method(text) for text in texts]


def velkari_model(spec: str, path: Path, encoding: str, label: str, threads: int) -> Tokenizer:
    from velkari_tools import Model
    model = Model(path)
    return Tokenizer(spec, f"{label}, {LABELS.get(encoding, encoding)}", model.vocab_size,
                     velkari_encoder(model, encoding, threads), model.decode, notes=str(path))


def train_velkari_chunked(train_file: Path, vocab_size: int, workdir: Path) -> Path:
    """The module's training from byte tokens, cut to `vocab_size` ids (fewer when its chunks
    learn fewer; 0: not cut): velkari_tools.train, as `velkari train --chunked --byte-fallback
    --vocab-size N`."""
    import velkari_tools
    directory = workdir / "velkari-chunked"
    model_file = directory / "tokenizer"
    done = directory / "done"
    if not (done.exists() and done.read_text() == f"{vocab_size}\n"):
        # chunked=True: without it train() runs the whole-corpus learner (to 32,768 ids when
        # vocab_size is None), which is another tokenizer of this benchmark.
        velkari_tools.train(str(train_file), directory, chunked=True, byte_fallback=True,
                            vocab_size=vocab_size or None, progress=False, overwrite=True)
        done.write_text(f"{vocab_size}\n")
    return model_file


def train_velkari_learn(train_file: Path, vocab_size: int, workdir: Path, *, superwords: bool,
                        threads: int) -> Path:
    """The whole-corpus learner to `vocab_size` ids (oov and byte tokens included), within its
    pieces, or with superwords across them from half the vocabulary on; a model learned before
    with the same settings is kept."""
    import shutil
    from velkari_tools.learn import learn
    transition = vocab_size // 2 if superwords else None
    directory = workdir / ("velkari-learn-superwords" if superwords else "velkari-learn")
    model_file = directory / "tokenizer"
    done = directory / "done"
    settings = f"{vocab_size} {transition}\n"
    if not (done.exists() and done.read_text() == settings):
        shutil.rmtree(directory, ignore_errors=True)
        directory.mkdir(parents=True)
        learn(str(train_file), model_file, vocab_size=vocab_size, transition=transition, threads=threads,
              progress=False)
        done.write_text(settings)
    return model_file


def train_hf_byte(train_file: Path, vocab_size: int, threads: int) -> Tokenizer:
    os.environ["RAYON_NUM_THREADS"] = str(threads)
    from tokenizers import Tokenizer as HF, decoders, models, pre_tokenizers, trainers
    tokenizer = HF(models.BPE())
    tokenizer.pre_tokenizer = pre_tokenizers.ByteLevel(add_prefix_space=False)
    tokenizer.decoder = decoders.ByteLevel()
    trainer = trainers.BpeTrainer(vocab_size=vocab_size, min_frequency=0, show_progress=False,
                                  special_tokens=[], initial_alphabet=pre_tokenizers.ByteLevel.alphabet())
    tokenizer.train([str(train_file)], trainer)
    return Tokenizer("hf-byte", "HF tokenizers BPE, byte-level", tokenizer.get_vocab_size(),
                     lambda texts: [e.ids for e in tokenizer.encode_batch(texts, add_special_tokens=False)],
                     tokenizer.decode)


def train_sentencepiece(train_text: str, vocab_size: int, threads: int, coverage: float) -> Tokenizer:
    import sentencepiece
    model = peers.sentencepiece_train(peers.pages(train_text), vocab_size, threads=threads,
                                      character_coverage=coverage)
    processor = sentencepiece.SentencePieceProcessor(model_proto=model)
    return Tokenizer("sentencepiece", "sentencepiece BPE, byte fallback, whitespace kept",
                     processor.get_piece_size(),
                     lambda texts: processor.encode(texts, num_threads=threads), processor.decode,
                     notes=f"character coverage {coverage}")


def versions() -> dict[str, str]:
    found = peers.versions()
    found.pop("tiktoken", None)
    return found
