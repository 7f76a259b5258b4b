"""What `velkari train` trains on: a plain text file in place, or the documents of the inputs (of
the kinds velkari_tools.inputs defines, as `velkari encode` reads them) written into one training
file.

The module trains on a text file, so documents are written one after the other, each text followed
by a blank line ("\\n\\n"): training on a .txt file made the same way gives the same model, byte
for byte.
"""

from __future__ import annotations

import codecs
import os
from collections.abc import Callable, Iterable, Iterator, Sequence
from dataclasses import dataclass

from ..corpus.documents import shard_documents, text_of_line
from ..corpus.plan import MAX_DOCUMENT_BYTES, CorpusError, ShardTask
from ..errors import TrainError
from ..inputs import DECOMPRESSION_ERRORS, Input, open_input

__all__ = ["DOCUMENT_END", "TRAINING_TEXT", "Written", "document_bytes", "trains_in_place",
           "write_training_text"]

# The file in the training directory that the documents of the inputs are written into.
TRAINING_TEXT = "training-text.txt"

DOCUMENT_END = "\n\n"
def document_bytes(text: str) -> bytes:
    """One document as the training text holds it: the text's UTF-8, then a blank line. Unpaired
    surrogates (from JSON escapes) become U+FFFD, as training would read them."""
    try:
        return (text + DOCUMENT_END).encode("utf-8")
    except UnicodeEncodeError:
        return (_without_surrogates(text) + DOCUMENT_END).encode("utf-8")


def _without_surrogates(text: str) -> str:
    # Through UTF-16, which keeps unpaired surrogates as code units, and back with replacement.
    return text.encode("utf-16-le", "surrogatepass").decode("utf-16-le", "replace")


def trains_in_place(inputs: Sequence[Input], texts: bool = False) -> bool:
    """One plain text file is trained on as it is; anything else is written into a training
    text first."""
    return (not texts and len(inputs) == 1 and inputs[0].one_document
            and not inputs[0].compressed)


@dataclass
class Written:
    documents: int = 0
    bad_documents: int = 0
    bytes: int = 0


def _file_text(item: Input) -> Iterator[str]:
    """A whole text file as one document, read in blocks (a training text can be far larger
    than memory), bytes that are not UTF-8 replaced as training reads them."""
    decoder = codecs.getincrementaldecoder("utf-8")("replace")
    try:
        with open_input(item) as file:
            while block := file.read(1 << 20):
                yield decoder.decode(block)
    except DECOMPRESSION_ERRORS as error:
        raise CorpusError(item.name, 0, f"cannot decompress it: {error}") from None
    except OSError as error:
        raise CorpusError(item.name, 0, f"cannot read it: {error.strerror or error}") from None
    yield decoder.decode(b"", final=True)


def _line_texts(item: Input, field: str, skip_bad: bool, written: Written) -> Iterator[str]:
    """The texts of a JSON-lines file, read by the corpus encoder's reader (bounded lines,
    bounded decompression); blank lines hold no document. A bad line is counted with
    `skip_bad`, else a CorpusError names it by file and line."""
    whole = ShardTask(index=0, start=item.offset, end=item.offset + item.size + 1, span=item.size,
                      inputs=(item,), resume=0)
    for number, document in enumerate(shard_documents(whole, MAX_DOCUMENT_BYTES), 1):
        try:
            if document.problem is not None:
                raise ValueError(document.problem)
            if not document.raw.strip():
                continue
            text = text_of_line(document.raw, field)
        except ValueError as error:
            if skip_bad:
                written.bad_documents += 1
                continue
            raise CorpusError(item.name, number, str(error)) from None
        yield text


def _given_texts(texts: Iterable[str]) -> Iterator[str]:
    """Texts a Python caller gives, one document each, checked as they come."""
    if isinstance(texts, (str, bytes)):
        raise TrainError(f"texts must be an iterable of str, not a {type(texts).__name__}")
    for number, text in enumerate(texts):
        if not isinstance(text, str):
            raise TrainError(f"texts[{number}] must be str, not {type(text).__name__}")
        yield text


def _documents(inputs: Sequence[Input], field: str, skip_bad: bool,
               written: Written, texts: Iterable[str] | None = None) -> Iterator[bytes]:
    """The bytes of the training text: each document's text, then DOCUMENT_END; the given
    texts after the inputs' documents."""
    for item in inputs:
        if not item.one_document:
            for text in _line_texts(item, field, skip_bad, written):
                raw = document_bytes(text)
                written.documents += 1
                written.bytes += len(raw)
                yield raw
        else:
            for piece in _file_text(item):
                raw = piece.encode("utf-8")
                written.bytes += len(raw)
                yield raw
            written.documents += 1
            written.bytes += len(DOCUMENT_END)
            yield DOCUMENT_END.encode()
    for text in _given_texts(texts) if texts is not None else ():
        raw = document_bytes(text)
        written.documents += 1
        written.bytes += len(raw)
        yield raw


def write_training_text(inputs: Sequence[Input], target: str | os.PathLike[str], field: str,
                        skip_bad: bool, on_bytes: Callable[[int], None] | None = None,
                        texts: Iterable[str] | None = None) -> Written:
    """Writes the documents of the inputs, in order, each followed by a blank line, into
    `target`: under a temporary name beside it, locked while it is written (so that a later run
    removes it only once its writer is gone, however that ended), renamed into place once whole.
    A bad document (CorpusError, by file and line) or any failure leaves `target` as it was."""
    from ..corpus.shards import write_files

    written = Written()

    def chunks() -> Iterator[bytes]:
        pending: list[bytes] = []
        size = 0
        for chunk in _documents(inputs, field, skip_bad, written, texts):
            pending.append(chunk)
            size += len(chunk)
            if size >= 1 << 20:  # a few large writes rather than one per short document
                yield b"".join(pending)
                if on_bytes is not None:
                    on_bytes(size)
                pending, size = [], 0
        yield b"".join(pending)
        if on_bytes is not None:
            on_bytes(size)

    write_files(os.path.dirname(os.path.abspath(target)), [(os.path.basename(target), chunks())])
    return written
