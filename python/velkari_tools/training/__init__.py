"""`velkari train` and `velkari_tools.train`: training in a child process, with its console lines
kept and read for a progress bar.

The steps, each in the module of its concern: `options` (what is asked, and the checks that refuse
options that cannot go together), `directory` (the training directory: its default name, the
corpus and model it must not overwrite, the files dead writers left), `text` (the documents of the
inputs written into DIR/training-text.txt; one plain text file is trained on as it is), `child`
(the training process, its signals and what its end means), `console` (DIR/console.txt, the last
console lines within a bound), `progress` (reading the console lines for the progress bar and the
result), `resume` (after an interruption, the commands that go on) and `run` (all of it in order,
the cut to a vocabulary size, and the result). What an input is (its kind, how it is opened and
checked) is velkari_tools.inputs, shared with corpus encoding.
"""

from .options import CONSOLE_LIMIT, TrainOptions
from .directory import default_directory
from .resume import continuing_commands
from .run import TrainResult, run_training, train

__all__ = ["CONSOLE_LIMIT", "TrainOptions", "TrainResult", "continuing_commands",
           "default_directory", "run_training", "train"]
