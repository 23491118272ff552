insert into play_log (ph_id, play_time, schedule_id, mediaplan_pos_id, mag_paket_id, booking_id, ras_guid,
  block_time, ras_block_pos, ras_pos_in_block, play_size, block_id, elem_in_block_id, player_id, play_block_id,
  is_background_video)
values ({%1}, {%2}, {%3}, {%4}, {%5}, {%6}, {%7}, {%8}, {%9}, {%10}, {%11}, {%12}, {%13}, {%14}, {%15}, {%16})
returning id
