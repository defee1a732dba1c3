import sys

from velmora_exif.dask import main

sys.exit(main())
