"""The training process of `velkari train`: trains in the current directory, its console lines
going to file descriptor 1 (a pipe read by the parent).

Usage: python -m velkari_tools._train_child CORPUS [START_MODEL | --byte-fallback]

A failure of the module ends the process with status 3 and, as the last line of standard error,
FATAL_MARK (or, when the start model could not be loaded, MODEL_MARK) followed by the message as
JSON.
"""

import json
import sys

from .constants import TRAIN_LOG

FATAL_MARK = "velkari-train-fatal: "
MODEL_MARK = "velkari-train-model: "
BYTE_FALLBACK = "--byte-fallback"  # instead of START_MODEL: start from the byte-fallback model
FATAL_STATUS = 3


def _fatal(mark: str, message: str) -> int:
    sys.stderr.write(mark + json.dumps(message) + "\n")
    sys.stderr.flush()
    return FATAL_STATUS


def main(argv: list[str]) -> int:
    import velkari

    from .model import ModelError, is_fatal_error, load_bytes
    from .vocab import empty_model_bytes

    corpus = argv[0]
    try:
        if len(argv) > 1 and argv[1] != BYTE_FALLBACK:
            model = velkari.load_from_file(argv[1])
        else:
            model = load_bytes(empty_model_bytes(byte_fallback=len(argv) > 1))
    except BaseException as error:
        if not is_fatal_error(error) and not isinstance(error, ModelError):
            raise
        return _fatal(MODEL_MARK, str(error))
    try:
        model.train(corpus, False, TRAIN_LOG)
    except BaseException as error:
        if not is_fatal_error(error):
            raise
        return _fatal(FATAL_MARK, str(error))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
