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
        self.marks = []

    @classmethod
    def marking(cls, reader_class, *args, method="_parse_job"):
        """A watch of a new reader of a subclass whose `method` notes in `marks` the turns taken when
        it starts and when it ends: they differ when the loop turned, and looked, while it ran."""
        def noted(self, *method_args):
            watch.marks.append(watch.turns)
            try:
                return getattr(super(marked, self), method)(*method_args)
            finally:
                watch.marks.append(watch.turns)

        marked = type(reader_class.__name__, (reader_class,), {method: noted})
        watch = cls(marked(*args))
        return watch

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


async def parse_watched_whole(reader_class, *args):
    """A new reader's parse, watched from the loop as it builds its records (`_parse_job`): checks that
    the loop turned and looked meanwhile, and that it saw only the reader before its parse or as the
    parse left it, its results mapping the same. Gives the reader and the finished parse task."""
    watch = ParseWatch.marking(reader_class, *args)
    held = watch.reader.results
    parsing = await watch.run()
    assert watch.only_whole_states_seen(), (watch.before, watch.seen, watch.after)
    assert watch.marks[1] > watch.marks[0], watch.marks
    assert watch.reader.results is held
    return watch.reader, parsing
