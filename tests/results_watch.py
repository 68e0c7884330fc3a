"""Watching a reader's parse as another coroutine of its event loop sees the reader."""

import asyncio


def view(reader):
    """What a coroutine can see of a reader: its attributes, the items of its results document with
    their identities and sizes, its record counter and its section index."""
    results = reader.results
    scripts = results.get("scripts")
    return (
        tuple(vars(reader)),
        tuple((key, id(value)) for key, value in results.items()),
        None if scripts is None else tuple(len(script["sections"]) for script in scripts),
        reader._sequence_number,
        len(reader.sections_dict) if hasattr(reader, "sections_dict") else None,
    )


class ParseWatch:
    """reader.parse() awaited while another task of the loop looks at the reader at every turn of
    the loop: `seen` holds each view that differed from the one before it, `turns` counts the turns."""

    def __init__(self, reader):
        self.reader = reader
        self.before = view(reader)
        self.seen = []
        self.turns = 0

    async def run(self, each_turn=None):
        """Gives the finished parse task; each_turn(task), when given, runs at every turn."""
        parsing = asyncio.ensure_future(self.reader.parse())
        while not parsing.done():
            self.turns += 1
            now = view(self.reader)
            if not self.seen or self.seen[-1] != now:
                self.seen.append(now)
            if each_turn is not None:
                each_turn(parsing)
            await asyncio.sleep(0)
        self.after = view(self.reader)
        return parsing

    def only_whole_states_seen(self):
        """Whether every view seen was the reader before its parse or as the parse left it."""
        return all(seen in (self.before, self.after) for seen in self.seen)
