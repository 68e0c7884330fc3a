"""What the results readers' tests share: watching a parse from the event loop it runs on."""

import asyncio


async def numbers_seen_while_parsing(reader, cancel_midway=False):
    """Awaits reader.parse() while another task of the loop keeps reading the reader's record
    counter; gives the values it saw strictly between the first and the last. A build that holds
    the loop lets it see none. With cancel_midway, the parse is cancelled at the first such value."""
    start = reader._sequence_number
    seen = []
    parsing = asyncio.ensure_future(reader.parse())
    while not parsing.done():
        number = reader._sequence_number
        if number != start and (not seen or seen[-1] != number):
            seen.append(number)
            if cancel_midway:
                parsing.cancel()
        await asyncio.sleep(0)
    if not parsing.cancelled():
        await parsing
        return [n for n in seen if n != reader._sequence_number]
    return seen


async def pool_threads_gone(before):
    """Waits (bounded) until no executor thread is left beyond those in `before`."""
    import threading
    for _ in range(1200):
        if {t for t in threading.enumerate() if t.name.startswith("ThreadPoolExecutor")} <= before:
            return True
        await asyncio.sleep(0.05)
    return False
