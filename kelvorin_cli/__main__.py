"""``python -m kelvorin_cli`` runs the same command as the ``kelvorin`` script."""

from kelvorin_cli.cli import main

raise SystemExit(main())
