"""Graph: nodes registered by name, as one callback."""

from __future__ import annotations

import inspect
from typing import Any, Callable, Dict, Iterable, Optional

from ._join import Join

__all__ = ["Graph"]

NodeFunction = Callable[[Any, Dict[str, Any]], Any]


class Graph:
    """Nodes registered by name; the graph itself is the run's callback.

    >>> graph = Graph()
    >>> @graph.node
    ... def hello(arg, state):
    ...     return {"update": {"greeting": "hi"}, "sends": [("bye", None)]}
    >>> @graph.node
    ... def bye(arg, state):
    ...     return {"update": {"done": True}}

    Each node function takes (arg, state) and answers as a callback does;
    ``async def`` nodes and plain ones may be mixed.
    Engine.start() refuses an entry or finish node the graph does not have,
    and a node that sends to an unknown node fails, naming both.
    """

    def __init__(self) -> None:
        self._nodes: Dict[str, NodeFunction] = {}

    def node(self, function: Optional[NodeFunction] = None, *, name: Optional[str] = None):
        """Registers `function` under `name` (default: the function's name).

        Use as ``@graph.node`` or ``@graph.node(name="...")``.
        """

        def register(fn: NodeFunction) -> NodeFunction:
            self.add(name or fn.__name__, fn)
            return fn

        return register(function) if function is not None else register

    def add(self, name: str, function: NodeFunction) -> None:
        """Registers `function` as the node `name`."""
        if not isinstance(name, str):
            raise TypeError(f"a node name is a str, not {name!r}")
        if name in self._nodes:
            raise ValueError(f"node `{name}` is already in the graph")
        self._nodes[name] = function

    def async_nodes(self) -> tuple:
        """The names of the graph's ``async def`` nodes."""
        return tuple(name for name, function in self._nodes.items() if inspect.iscoroutinefunction(function))

    @property
    def nodes(self) -> Iterable[str]:
        """The names of the graph's nodes, in registration order."""
        return tuple(self._nodes)

    def check(self, *names: str) -> None:
        """Raises ValueError for the first of `names` that is not a node of the graph."""
        for name in names:
            if name not in self._nodes:
                raise ValueError(f"unknown node `{name}`: the graph has {', '.join(self._nodes) or 'no nodes'}")

    def __call__(self, node: str, arg: Any, state: Dict[str, Any]) -> Any:
        function = self._nodes.get(node)
        if function is None:
            raise LookupError(f"unknown node `{node}`: the graph has {', '.join(self._nodes) or 'no nodes'}")
        result = function(arg, state)
        if inspect.isawaitable(result):
            return self._checked_when_done(node, result)
        self._check_sends(node, result)
        return result

    async def _checked_when_done(self, node: str, awaitable: Any) -> Any:
        result = await awaitable
        self._check_sends(node, result)
        return result

    def _check_sends(self, node: str, result: Any) -> None:
        if isinstance(result, dict):
            for send in result.get("sends") or ():
                target = send if isinstance(send, str) else send.node if isinstance(send, Join) else send[0]
                if target not in self._nodes:
                    raise LookupError(f"node `{node}` sends to unknown node `{target}`")
