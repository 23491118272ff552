select distinct block_elems(block_json) from blocks where deleted = 0
