"""The training directory: its default name, the checks that refuse a directory or a corpus
that training would overwrite, making it, and removing what dead writers left in it."""

from __future__ import annotations

import os
from pathlib import Path

from ..constants import CHECKPOINT, CONSOLE, SETTINGS, TRAIN_LOG
from ..corpus.shards import remove_dead_temporaries
from ..errors import CorpusError, TrainError
from ..inputs import TEXT, Input, check_input, input_kind, list_inputs
from .options import TrainOptions
from .text import TRAINING_TEXT

__all__ = ["WRITTEN", "default_directory", "free_directory", "list_inputs_to_train",
           "prepare_directory", "refuse_overwritten_corpus", "refuse_replaced_model",
           "remove_checkpoint_temporaries", "remove_dead_writers_files"]

# The files a training writes into its directory: a corpus that is one of them would be
# overwritten while it is read.
WRITTEN = (CONSOLE, CHECKPOINT, TRAIN_LOG, SETTINGS)  # settings: replaced with the model


def default_directory(corpus: str) -> Path:
    """A new directory in the current one, named after the corpus: NAME-train, or NAME-train-2,
    NAME-train-3, ... when taken."""
    stem = Path(corpus).name
    for suffix in (".gz", ".txt", ".jsonl"):
        stem = stem.removesuffix(suffix)
    return free_directory(f"{stem or 'corpus'}-train")


def free_directory(name: str) -> Path:
    """NAME, or NAME-2, NAME-3, ... whichever does not exist yet."""
    candidate = Path(name)
    number = 2
    while os.path.lexists(candidate):
        candidate = Path(f"{name}-{number}")
        number += 1
    return candidate


def refuse_replaced_model(workdir: Path, options: TrainOptions) -> None:
    """A directory's model is replaced only when asked (--overwrite) or when training goes on
    from it in place (--model from that directory)."""
    checkpoint = workdir / CHECKPOINT
    if options.overwrite or not os.path.lexists(checkpoint):
        return
    if options.model is not None:
        try:
            if os.path.samefile(os.path.dirname(os.path.abspath(options.model)), workdir):
                return
        except OSError:
            pass
    raise TrainError(f"{workdir} already holds a model ({checkpoint}); give --overwrite to "
                     f"replace it, or --model {checkpoint} to go on training it in place")


def prepare_directory(workdir: Path) -> bool:
    """Makes the directory; True if it was made now."""
    created = not os.path.lexists(workdir)
    try:
        workdir.mkdir(parents=True, exist_ok=True)
    except FileExistsError:
        raise TrainError(f"{workdir}: not a directory") from None
    except OSError as error:
        raise TrainError(f"{workdir}: cannot create the directory: {error.strerror}") from None
    if not os.access(workdir, os.W_OK | os.X_OK):
        raise TrainError(f"{workdir}: not writable")
    return created


def refuse_overwritten_corpus(corpus: str, workdir: Path,
                               written: tuple[str, ...] = WRITTEN) -> None:
    """Refuses a corpus that is one of the files training writes in `workdir`: the same file
    (device and inode, whatever the name, link or symbolic link), or, for a corpus that does not
    exist yet, the same path."""
    try:
        corpus_stat: os.stat_result | None = os.stat(corpus)
    except OSError:
        corpus_stat = None
    for name in written:
        target = workdir / name
        if corpus_stat is not None:
            try:
                target_stat = os.stat(target)
            except OSError:
                continue
            same = (target_stat.st_dev, target_stat.st_ino) == (corpus_stat.st_dev,
                                                                corpus_stat.st_ino)
        else:
            same = os.path.realpath(corpus) == os.path.realpath(target)
        if same:
            raise TrainError(f"{corpus}: the corpus is {target}, which training writes; train in "
                             f"another directory (--dir) or move the corpus")


def list_inputs_to_train(options: TrainOptions, workdir: Path) -> list[Input]:
    """The inputs, each refused (named) if training would overwrite it, if it cannot be read,
    or if it is compressed or binary data where text is expected."""
    names = list(options.inputs)
    in_place = len(names) == 1 and input_kind(names[0]) == (TEXT, False)
    written = WRITTEN if in_place else (*WRITTEN, TRAINING_TEXT)
    for name in names:
        refuse_overwritten_corpus(name, workdir, written)
    try:
        inputs = list_inputs(names)
        for item in inputs:
            check_input(item)
    except CorpusError as error:
        raise TrainError(str(error)) from None
    return inputs


def remove_checkpoint_temporaries(workdir: Path, pid: int) -> None:
    """A checkpoint is written under a temporary name carrying the writer's process id and then
    renamed; a process killed meanwhile leaves that file behind."""
    for leftover in workdir.glob(f"{CHECKPOINT}.tmp.{pid}.*"):
        try:
            leftover.unlink()
        except FileNotFoundError:
            pass


def remove_dead_writers_files(workdir: Path) -> None:
    """The training text's temporaries that no live writer holds (a writer killed by SIGKILL
    leaves one as large as the corpus): the next training in the directory removes them."""
    remove_dead_temporaries(workdir, (TRAINING_TEXT,))
