select distinct block_elems(block_json)
from blocks
where deleted = 0
  and block_time >= timestamp '1970-01-01' + {%1} * interval '1 millisecond'
  and block_time < timestamp '1970-01-01' + {%2} * interval '1 millisecond'
