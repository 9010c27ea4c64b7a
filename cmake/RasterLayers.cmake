# The layers of the tree, lowest first, and what each folder may include: its own headers and those
# of the folders named after it (a folder named includes the folders inside it). Dependencies point
# one way, down the table; the build gives each target the include folders of what it links only,
# and the test `layers` (check_layers.cmake) reads every quoted #include of the tree against this
# table, for what the build cannot see: two folders that one include folder serves.
#
#   sdk               the host library and its public headers (sdk/include/host/)
#   format            the file layout's headers (format/include/filter/)
#   filter            the modules' interface (filter/include/filter/), the writer and the export
#                     module (filter/export/), the reader and the import module (filter/import/)
#   hosting           pictures, forms, the core library, the picture readers
#   tools, loaders, python, examples, bench, tests   on the layers below
raster_layer(sdk)
raster_layer(format sdk)
raster_layer(filter/include sdk format)
raster_layer(filter sdk format filter/include)
raster_layer(filter/export sdk format filter/include)
raster_layer(filter/import sdk format filter/include)
raster_layer(hosting/pictures sdk format)
raster_layer(hosting/forms sdk format)
raster_layer(hosting/core sdk format filter/include hosting/pictures hosting/forms)
raster_layer(hosting/readers sdk format filter/include hosting/pictures hosting/core)
# The three folders of one library, rastertools, which use one another.
raster_layer(tools/batch sdk format filter/include hosting/core tools/delivery tools/command_line)
raster_layer(tools/delivery sdk format filter/include hosting/core tools/batch tools/command_line)
raster_layer(tools/command_line sdk format filter/include hosting/core tools/batch tools/delivery)
raster_layer(tools/rasterexport sdk format filter/include hosting tools/batch tools/delivery
             tools/command_line)
raster_layer(tools/rasterimport sdk format filter/include hosting tools/batch tools/delivery
             tools/command_line)
raster_layer(loaders format hosting/core)
raster_layer(python sdk format filter/include hosting)
raster_layer(examples sdk format filter/include hosting/core)
raster_layer(bench sdk format filter)
raster_layer(tests sdk format filter hosting tools loaders bench)

# Where quoted includes are spelled from, after the including file's own folder: the folders that
# the targets give as include folders.
set(RASTER_INCLUDE_ROOTS sdk/include format/include filter/include filter hosting
    hosting/core/include tools tests bench)
# Headers made by the build, which no source folder holds.
set(RASTER_GENERATED_HEADERS filter/build_settings.h rasterfilter/raster_version.h
    plugin_test.moc)
