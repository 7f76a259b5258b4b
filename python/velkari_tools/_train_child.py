"""The training process of `velkari train`: trains in the current directory, its console lines
going to file descriptor 1 (a pipe read by the parent).

Usage: python -m velkari_tools._train_child CORPUS [START_MODEL]

A failure of the module ends the process with status 3 and, as the last line of standard error,
FATAL_MARK followed by the message as JSON.
"""

import json
import sys

FATAL_MARK = "velkari-train-fatal: "
FATAL_STATUS = 3


def main(argv: list[str]) -> int:
    import velkari

    from .model import is_fatal_error, load_bytes

    corpus = argv[0]
    try:
        if len(argv) > 1:
            model = velkari.load_from_file(argv[1])
        else:
            model = load_bytes(bytes(24))  # the empty model
        model.train(corpus, False, "train.log")
    except BaseException as error:
        if not is_fatal_error(error) and type(error).__name__ != "ModelError":
            raise
        sys.stderr.write(FATAL_MARK + json.dumps(str(error)) + "\n")
        sys.stderr.flush()
        return FATAL_STATUS
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
